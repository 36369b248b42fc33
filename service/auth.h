#pragma once

#include <string>
#include <string_view>

namespace brenmoor::service::auth {

// Argon2id, 19 MiB, 2 passes, 1 lane: the cost that OWASP recommends as its first choice,
// about 30-60 ms here. Hashing is bounded to a few at once so that a burst of sign-ins cannot
// take the machine's memory.
std::string hash_password(std::string_view password);

// Whether `password` matches `encoded` (constant time in the comparison). A hash that is not
// ours counts as no match.
bool verify_password(std::string_view password, const std::string &encoded);

// Does the work of a verification against a hash that nothing matches, so that an unknown
// account takes as long as a wrong password.
void verify_nothing(std::string_view password);

// A fresh session token: 256 random bits from OpenSSL, base64url without padding (43 chars).
std::string new_token();

// The SHA-256 of a token as 64 hexadecimal digits: what the store keeps instead of it.
std::string token_hash(std::string_view token);

// Names of accounts: 1 to 64 characters of UTF-8 without control characters or white space at
// either end. Passwords: at most 1024 bytes; new ones at least 8 characters.
constexpr std::size_t max_name_bytes = 256;
constexpr std::size_t max_name_chars = 64;
constexpr std::size_t max_password_bytes = 1024;
constexpr std::size_t min_password_chars = 8;
bool valid_account_name(std::string_view name);

} // namespace brenmoor::service::auth
