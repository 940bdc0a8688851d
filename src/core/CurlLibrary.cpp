/*
 * Loads libcurl at run time with dlopen and fills a table of function pointers that callers use in
 * place of linking libcurl. Get runs Open once; Open tries each soname in turn and resolves every
 * entry point by name. When the library or any symbol is missing, it returns a table of stubs that
 * report failure instead, with `loaded` left false.
 */
#include "core/CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>

#include "core/Log.h"

namespace rideze::curllib {

namespace {

// The soname the build linked against before (libcurl's ABI 4); the -gnutls flavour is
// the same ABI.
const char* const kSonames[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};

// Plain functions with the variadic signatures of setopt and getinfo; they ignore their arguments
// and report CURLE_FAILED_INIT.
CURLcode FailSetopt(CURL*, CURLoption, ...) {
    return CURLE_FAILED_INIT;
}

CURLcode FailGetinfo(CURL*, CURLINFO, ...) {
    return CURLE_FAILED_INIT;
}

// Every stub matches a libcurl signature and gives no handle or an error code, so callers fail as
// they would if libcurl could not start. The cleanup and free stubs do nothing, and multi_cleanup
// reports CURLM_OK because there is nothing to release.
Api Failing() {
    Api api;
    api.global_init = [](long) { return CURLE_FAILED_INIT; };
    api.easy_init = []() -> CURL* { return nullptr; };
    api.easy_setopt = FailSetopt;
    api.easy_getinfo = FailGetinfo;
    api.easy_cleanup = [](CURL*) {};
    api.slist_append = [](curl_slist*, const char*) -> curl_slist* { return nullptr; };
    api.slist_free_all = [](curl_slist*) {};
    api.url = []() -> CURLU* { return nullptr; };
    api.url_set = [](CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_OUT_OF_MEMORY; };
    api.url_get = [](const CURLU*, CURLUPart, char**, unsigned int) {
        return CURLUE_OUT_OF_MEMORY;
    };
    api.url_cleanup = [](CURLU*) {};
    api.free = [](void*) {};
    api.multi_init = []() -> CURLM* { return nullptr; };
    api.multi_add_handle = [](CURLM*, CURL*) { return CURLM_INTERNAL_ERROR; };
    api.multi_remove_handle = [](CURLM*, CURL*) { return CURLM_INTERNAL_ERROR; };
    api.multi_perform = [](CURLM*, int*) { return CURLM_INTERNAL_ERROR; };
    api.multi_poll = [](CURLM*, curl_waitfd*, unsigned int, int, int*) {
        return CURLM_INTERNAL_ERROR;
    };
    api.multi_info_read = [](CURLM*, int*) -> CURLMsg* { return nullptr; };
    api.multi_cleanup = [](CURLM*) { return CURLM_OK; };
    return api;
}

// Stores the symbol cast to the entry's pointer type; when the symbol is missing, `entry` is left
// unchanged and false is returned.
template <typename Function>
bool Resolve(void* library, const char* name, Function& entry) {
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        return false;
    }
    entry = reinterpret_cast<Function>(symbol);
    return true;
}

Api Open() {
    void* library = nullptr;
    for (const char* soname : kSonames) {
        // RTLD_NOW binds the library's symbols at load time, so a broken library fails here rather
        // than at the first call. RTLD_LOCAL keeps its symbols out of the global namespace.
        library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) {
            break;
        }
    }
    if (library == nullptr) {
        WriteLog(QStringLiteral("libcurl cannot be opened: ") +
                 QString::fromLocal8Bit(::dlerror()));
        return Failing();
    }
    Api api;
    // The && chain stops at the first missing symbol, so dlerror then describes that one; entries
    // resolved before it are dropped along with `api`.
    const bool all = Resolve(library, "curl_global_init", api.global_init) &&
                     Resolve(library, "curl_easy_init", api.easy_init) &&
                     Resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                     Resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                     Resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                     Resolve(library, "curl_slist_append", api.slist_append) &&
                     Resolve(library, "curl_slist_free_all", api.slist_free_all) &&
                     Resolve(library, "curl_url", api.url) &&
                     Resolve(library, "curl_url_set", api.url_set) &&
                     Resolve(library, "curl_url_get", api.url_get) &&
                     Resolve(library, "curl_url_cleanup", api.url_cleanup) &&
                     Resolve(library, "curl_free", api.free) &&
                     Resolve(library, "curl_multi_init", api.multi_init) &&
                     Resolve(library, "curl_multi_add_handle", api.multi_add_handle) &&
                     Resolve(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
                     Resolve(library, "curl_multi_perform", api.multi_perform) &&
                     Resolve(library, "curl_multi_poll", api.multi_poll) &&
                     Resolve(library, "curl_multi_info_read", api.multi_info_read) &&
                     Resolve(library, "curl_multi_cleanup", api.multi_cleanup);
    if (!all) {
        WriteLog(QStringLiteral("libcurl lacks an entry point: ") +
                 QString::fromLocal8Bit(::dlerror()));
        // Kept open: a half-resolved library is never called, and unloading it buys nothing.
        return Failing();
    }
    api.loaded = true;
    return api;
}

}  // namespace

const Api& Get() {
    static std::once_flag once;
    static Api api;
    // Concurrent first callers wait until Open has finished, and all of them get the same table;
    // later calls return it at once.
    std::call_once(once, [] { api = Open(); });
    return api;
}

}  // namespace rideze::curllib
