#pragma once

#include <QString>

// libcurl, loaded at its first use (curl_loader.cpp). Programs that link this library instead
// of libcurl call the curl_* functions as usual.
namespace curl_loader {

// The library to load instead of libcurl.so.4; only before the first call of any function.
void use_library(const char *name);

// Loads it now if not yet tried: whether it is there, and if not, why (dlerror's words).
bool loaded();
QString failure();

// Whether the loaded libcurl says its global set-up is thread-safe.
bool global_init_thread_safe();

} // namespace curl_loader
