// An ID as the client writes it into a path, read back as the service reads it. Input: the
// ID's bytes, taken both as UTF-8 and as raw UTF-16 (lone surrogates included).

#include "fuzz_support.h"

#include "api.h"
#include "common/api_worker.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool upper_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

void check(const QString &id) {
    const QByteArray bytes = id.toUtf8();
    const QByteArray segment = ApiWorker::id_segment(id);

    // One segment, every byte unreserved or a %XX escape with upper-case digits.
    for (qsizetype i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (c == '%') {
            FUZZ_CHECK(i + 2 < segment.size());
            FUZZ_CHECK(upper_hex(segment[i + 1]) && upper_hex(segment[i + 2]));
            i += 2;
        } else {
            FUZZ_CHECK_MSG(unreserved(c), segment.toStdString());
        }
    }
    FUZZ_CHECK(!segment.contains('/') && !segment.contains('?') && !segment.contains('#'));

    // The same bytes back, by Qt's decoder and by the service's; the service's size bound
    // counts exactly what the client sends.
    FUZZ_CHECK(QByteArray::fromPercentEncoding(segment) == bytes);
    std::string decoded;
    FUZZ_CHECK(brenmoor::service::decode_segment(segment.toStdString(), decoded));
    FUZZ_CHECK(decoded == bytes.toStdString());
    FUZZ_CHECK(brenmoor::service::encoded_segment_size(bytes.toStdString()) ==
               std::size_t(segment.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    check(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    std::vector<char16_t> units(size / 2);
    if (!units.empty()) {
        std::memcpy(units.data(), data, units.size() * 2);
    }
    check(QString::fromUtf16(units.data(), qsizetype(units.size())));
    return 0;
}
