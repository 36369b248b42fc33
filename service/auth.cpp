/*
 * Turns passwords into Argon2id strings and checks them, makes session tokens and their digests,
 * and tests account names. hash_password and verify_password each hold a Pass while Argon2 runs,
 * so they share one process-wide count of free places and wait when it is used up. verify_nothing
 * takes the same path with a hash made on first use. The token and name functions share no state
 * and do not wait at the gate.
 */
#include "auth.h"

#include "json.h"

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brenmoor::service::auth {

namespace {

constexpr std::uint32_t t_cost = 2;
constexpr std::uint32_t m_cost_kib = 19 * 1024;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;

// At most this many hashes at once; each holds m_cost of memory.
class Gate {
public:
    Gate() {
        const unsigned cores = std::thread::hardware_concurrency();
        // With 8 cores, 16 hashes may run at once, about 304 MiB in all. hardware_concurrency()
        // may return 0 when the count is unknown; without the fallback every enter() would then
        // wait for ever.
        free_ = cores == 0 ? 2 : cores * 2;
    }
    void enter() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        opened_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    unsigned free_ = 0;
};

Gate &gate() {
    static Gate g;
    return g;
}

// Holds a place for its scope, so a throw from hash_password gives it back too. A copy would call
// leave() a second time for one enter().
struct Pass {
    Pass() { gate().enter(); }
    ~Pass() { gate().leave(); }
    Pass(const Pass &) = delete;
    Pass &operator=(const Pass &) = delete;
};

// A valid hash of a random password, made once, for verify_nothing().
const std::string &decoy() {
    static const std::string h = [] {
        std::array<unsigned char, 32> random{};
        RAND_bytes(random.data(), static_cast<int>(random.size()));
        return hash_password(
            std::string_view(reinterpret_cast<const char *>(random.data()), random.size()));
    }();
    return h;
}

} // namespace

std::string hash_password(std::string_view password) {
    std::array<unsigned char, salt_bytes> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
        throw std::runtime_error("no random bytes for a salt");
    }
    const std::size_t length =
        argon2_encodedlen(t_cost, m_cost_kib, lanes, salt_bytes, hash_bytes, Argon2_id);
    std::string encoded(length, '\0');
    Pass pass;
    const int rc =
        argon2id_hash_encoded(t_cost, m_cost_kib, lanes, password.data(), password.size(),
                              salt.data(), salt.size(), hash_bytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) {
        throw std::runtime_error(std::string("password hashing failed: ") +
                                 argon2_error_message(rc));
    }
    // argon2_encodedlen counts the terminating NUL, which must not stay inside the string.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

bool verify_password(std::string_view password, const std::string &encoded) {
    if (!encoded.starts_with("$argon2id$")) {
        return false;
    }
    Pass pass;
    return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

void verify_nothing(std::string_view password) {
    // decoy() is evaluated before the call, so the Pass taken on its first run is released before
    // verify_password takes another; no thread holds two.
    verify_password(password, decoy());
}

std::string new_token() {
    std::array<unsigned char, 32> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("no random bytes for a session token");
    }
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const unsigned char byte : raw) {
        // Old bits fall off the top; at most 12 are still unread here, so none of those is lost.
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 63];
        }
    }
    // 32 bytes are 256 bits: 42 characters use 252, and the last 4 are shifted left by 2 to fill
    // the 43rd.
    if (held > 0) {
        out += alphabet[(bits << (6 - held)) & 63];
    }
    return out;
}

std::string token_hash(std::string_view token) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool valid_account_name(std::string_view name) {
    // 256 bytes hold 64 characters of 4 bytes, so this bounds the scan without refusing a name
    // that the character limit allows.
    if (name.empty() || name.size() > max_name_bytes) {
        return false;
    }
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = json::utf8_sequence_length(name.substr(i));
        if (n == 0) {
            return false;
        }
        if (n == 1 && (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F)) {
            return false;
        }
        i += n;
        ++chars;
    }
    if (chars > max_name_chars) {
        return false;
    }
    return name.front() != ' ' && name.back() != ' ';
}

} // namespace brenmoor::service::auth
