#include "control/curl_library.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brambleknot::control {
namespace {

struct Loader {
    std::mutex mutex;
    std::string file = kCurlLibrary;
    // The outcome of the last load, kept for every later call; nothing before the first.
    std::optional<ControlResult<const CurlApi*>> outcome;
};

// Never destroyed: a detached worker may still be in an exchange while the process ends, and
// the loaded library's functions must stay reachable (for it, and for the leak checker) to the
// last.
Loader& loader() {
    static Loader* const instance = new Loader;
    return *instance;
}

ControlTransportError load_failure(const std::string& file) {
    const char* reason = ::dlerror();
    return ControlTransportError::io("cannot load the HTTP client library " + file + ": " +
                                     (reason != nullptr ? reason : "unknown reason"));
}

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// Detached workers may still be in an exchange while the process ends. The TLS library the HTTP
// library brings would free its state at exit, under them (and what a worker's thread still holds
// would then be lost); asked first, before the HTTP library initialises it, it stays to the end.
void keep_tls_library_to_the_end(void* library) {
    using InitCrypto = int (*)(std::uint64_t, const void*);
    if (auto init = reinterpret_cast<InitCrypto>(::dlsym(library, "OPENSSL_init_crypto"))) {
        (void)init(OPENSSL_INIT_NO_ATEXIT, nullptr);
    }
}

ControlResult<const CurlApi*> load(const std::string& file) {
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::unexpected(load_failure(file));
    keep_tls_library_to_the_end(library);
    // Never freed: sessions of every thread hold the functions until the process ends.
    auto api = std::make_unique<CurlApi>();
    const bool complete = resolve(library, "curl_global_init", api->global_init) &&
                          resolve(library, "curl_easy_init", api->easy_init) &&
                          resolve(library, "curl_easy_cleanup", api->easy_cleanup) &&
                          resolve(library, "curl_easy_setopt", api->easy_setopt) &&
                          resolve(library, "curl_easy_getinfo", api->easy_getinfo) &&
                          resolve(library, "curl_easy_perform", api->easy_perform) &&
                          resolve(library, "curl_easy_strerror", api->easy_strerror) &&
                          resolve(library, "curl_slist_append", api->slist_append) &&
                          resolve(library, "curl_slist_free_all", api->slist_free_all) &&
                          resolve(library, "curl_url", api->url) &&
                          resolve(library, "curl_url_cleanup", api->url_cleanup) &&
                          resolve(library, "curl_url_set", api->url_set) &&
                          resolve(library, "curl_url_get", api->url_get) &&
                          resolve(library, "curl_free", api->free);
    if (!complete) {
        auto error = load_failure(file);
        ::dlclose(library);
        return std::unexpected(std::move(error));
    }
    const CURLcode initialised = api->global_init(CURL_GLOBAL_DEFAULT);
    if (initialised != CURLE_OK) {
        return std::unexpected(ControlTransportError::io("cannot initialise the HTTP client library " + file + ": " +
                                                         api->easy_strerror(initialised)));
    }
    return api.release();
}

}  // namespace

ControlResult<const CurlApi*> load_curl() {
    auto& state = loader();
    std::lock_guard lock(state.mutex);
    if (!state.outcome) state.outcome = load(state.file);
    return *state.outcome;
}

void use_curl_library_for_testing(std::string file) {
    auto& state = loader();
    std::lock_guard lock(state.mutex);
    state.file = file.empty() ? std::string(kCurlLibrary) : std::move(file);
    state.outcome.reset();
}

}  // namespace brambleknot::control
