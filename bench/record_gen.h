/*
 * Builds a JSON array of pseudo-random records in memory, with no file or network involved.
 * make_json seeds one Generator, asks it for record after record and writes each field straight
 * into a single byte buffer, passing the text fields through append_json_string. All randomness
 * comes from the generator's one rng, so the sequence of draws defines the data: adding, removing
 * or reordering a draw changes everything generated after it.
 */
#pragma once
// Realistic registers for the benchmarks: IDs of 20-60 characters, Chinese and Latin names,
// notes of 0-200 characters, update times spread over ten years (about 330 bytes of JSON a
// record), always the same for the same seed.

#include "common/protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <array>

namespace benchgen {

struct Record {
    QString id;
    QString name;
    int safe;
    QString date;
    QString notes;
};

class Generator {
public:
    explicit Generator(quint32 seed = 42)
        : rng(seed) {}

    // Fields are drawn in a fixed order, and only the chosen branch of each conditional draws.
    // bounded(n) excludes n, so a name has 2 to 8 Chinese characters or 1 to 3 Latin words.
    Record next() {
        Record r;
        r.id = make_id();
        r.name = rng.bounded(2) ? chinese(2 + rng.bounded(7)) : latin_words(1 + rng.bounded(3));
        // The index runs from 0 to 3, so protocol::marks must hold at least four entries.
        r.safe = protocol::marks[std::size_t(rng.bounded(4))];
        // 2015-01-01 .. 2024-12-31, as the service writes it.
        const qint64 t = 1420070400 + qint64(rng.bounded(315532800));
        r.date = QDateTime::fromSecsSinceEpoch(t, QTimeZone::utc())
                     .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
        const int length = rng.bounded(201);
        // Each pass adds at least two characters, a piece and a separator, so the loop ends. A
        // length of 0 skips it and leaves the notes empty.
        while (r.notes.size() < length) {
            r.notes +=
                rng.bounded(2) ? chinese(1 + rng.bounded(12)) : latin_words(1 + rng.bounded(4));
            // One draw serves the whole chain, giving odds of 5, 3, 1 and 1 in ten.
            const int p = rng.bounded(10);
            r.notes += p < 5   ? QStringLiteral("，")
                       : p < 8 ? QStringLiteral(" ")
                       : p < 9 ? QStringLiteral("。")
                               : QStringLiteral("\n");
        }
        // The last pass may overshoot; cutting here makes the size exactly the drawn length.
        r.notes.truncate(length);
        return r;
    }

private:
    QString chinese(int count) {
        static const QString pool = QStringLiteral(
            "插件安全扩展数据管理工具网络浏览器下载视频音乐图片编辑翻译字典阅读文档表格邮件日历"
            "笔记密码同步备份搜索广告拦截主题样式开发调试代码格式检查性能监控统计分析地图天气新闻"
            "社交聊天游戏购物支付银行学习考试办公会议屏幕截图录制剪贴板书签标签历史隐私保护加密");
        QString s;
        for (int i = 0; i < count; ++i) {
            s += pool[rng.bounded(int(pool.size()))];
        }
        return s;
    }

    QString latin_words(int count) {
        static const QStringList words{
            "Tab",    "Manager", "Dark",   "Reader",  "Mode",   "Ad",      "Block",  "Password",
            "Sync",   "Video",   "Helper", "Quick",   "Notes",  "JSON",    "Viewer", "Color",
            "Picker", "Screen",  "Shot",   "Proxy",   "Switch", "Cookie",  "Editor", "Translate",
            "Tool",   "Session", "Buddy",  "Grammar", "Check",  "Privacy", "Badger", "Ghost"};
        QString s;
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                s += u' ';
            }
            s += words[rng.bounded(int(words.size()))];
        }
        return s;
    }

    QString make_id() {
        static const QStringList tlds{"com", "org", "io", "net", "dev"};
        static const QStringList parts{"example", "acme",   "vendor",  "tools",  "studio",
                                       "labs",    "plugin", "browser", "helper", "extension",
                                       "reader",  "sync",   "privacy", "media",  "office"};
        // 20 to 60 characters. The final cut may fall inside a part or just after a separator.
        const int length = 20 + rng.bounded(41);
        QString id = tlds[rng.bounded(int(tlds.size()))];
        while (id.size() < length) {
            id += rng.bounded(3) ? u'.' : u'-';
            id += parts[rng.bounded(int(parts.size()))];
            if (rng.bounded(3) == 0) {
                id += QString::number(rng.bounded(1000));
            }
        }
        id.truncate(length);
        return id;
    }

    QRandomGenerator rng;
};

// Works on UTF-8 bytes: those of a multi-byte character are all 0x80 or above, so none can be
// mistaken for a quote, backslash or newline.
inline void append_json_string(QByteArray &out, const QString &s) {
    out += '"';
    // The generator's texts hold no other character that JSON escapes.
    for (const char c : s.toUtf8()) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
}

// The list answer of `count` records.
inline QByteArray make_json(int count, quint32 seed = 42) {
    Generator gen(seed);
    QByteArray out;
    // Widened before multiplying, so a large count does not overflow int. The 2 is for the
    // brackets; the buffer still grows if records run longer.
    out.reserve(qsizetype(count) * 340 + 2);
    out += '[';
    for (int i = 0; i < count; ++i) {
        // Records don't depend on count: with the same seed, a shorter list is the beginning of a
        // longer one.
        const Record r = gen.next();
        if (i > 0) {
            out += ',';
        }
        out += "{\"ID\":";
        append_json_string(out, r.id);
        out += ",\"NAME\":";
        append_json_string(out, r.name);
        out += ",\"SAFE\":";
        out += QByteArray::number(r.safe);
        out += ",\"UPDATE_DATE\":";
        append_json_string(out, r.date);
        out += ",\"NOTES\":";
        append_json_string(out, r.notes);
        out += '}';
    }
    out += ']';
    return out;
}

} // namespace benchgen
