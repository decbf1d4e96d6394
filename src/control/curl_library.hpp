// libcurl, loaded when the first HTTP(S) session is opened instead of at start-up: most runs
// (the demo backend, TCP endpoints) never speak HTTP, and the library with its dependencies
// would cost every start dozens of shared objects in the dynamic loader. Only its header is
// compiled in; the functions come from the library at run time.
#pragma once

#include <string>

#include <curl/curl.h>

#include "control/control_session.hpp"

namespace brambleknot::control {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The functions of libcurl that the HTTP channel calls.
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_free) free;
};

// Loads and initialises libcurl on the first call (thread-safe); every later call returns the
// same outcome. A library that cannot be loaded or lacks one of the functions is an `Io` error
// naming the library and the loader's reason. The library stays loaded until the process ends.
ControlResult<const CurlApi*> load_curl();

// Tests only: the next load tries this library file instead of libcurl.so.4 (empty: back to
// libcurl.so.4), forgetting any earlier outcome. What was loaded before stays loaded.
void use_curl_library_for_testing(std::string file);

}  // namespace brambleknot::control
