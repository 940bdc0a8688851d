#pragma once

#include <curl/curl.h>

namespace rideze::curllib {

// libcurl's entry points the HTTP session uses. The library is opened at the first call of
// Get(), not when the program starts: its dependencies (TLS, Kerberos, LDAP, SSH, …) are a
// good part of a program's start-up, and the first window needs none of them.
struct Api {
    bool loaded = false;
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* easy);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** content, unsigned int flags);
    void (*url_cleanup)(CURLU* url);
    void (*free)(void* pointer);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeoutMs,
                            int* ready);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
    CURLMcode (*multi_cleanup)(CURLM* multi);
};

// libcurl, opened once (thread-safe). When it cannot be opened, `loaded` is false and every
// entry fails as libcurl does when it cannot start: no handle, an error code, nothing done.
const Api& Get();

}  // namespace rideze::curllib
