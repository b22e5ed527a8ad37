#pragma once

// Requests to a service (or to a proxy in front of it) with libcurl, one fresh
// connection each, never through a proxy of the environment's.

#include <curl/curl.h>
#include <strings.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace snibo {

struct CurlReply {
  // 0 when no HTTP reply came; `error` then says why.
  long status = 0;
  std::string head;
  std::string body;
  std::string error;

  // The value of the first header of that name, or "".
  std::string Header(std::string_view name) const {
    for (std::size_t at = 0; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      const std::string_view line = std::string_view(head).substr(at, end - at);
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view value = line.substr(name.size() + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        return std::string(value);
      }
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return "";
  }
};

struct CurlRequest {
  std::string url;
  // The CA file that the server's certificate must lead to, for https.
  std::string ca_file = {};
  std::string method = "GET";
  std::vector<std::string> headers = {};  // "Name: value"
  std::string body = {};
  // The loopback address the request comes from ("127.0.0.7"); empty: the
  // kernel's choice.
  std::string source = {};
};

inline std::size_t AppendTo(char* data, std::size_t size, std::size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  return size * count;
}

// One request over a fresh connection. The time limit is there for a hang only.
inline CurlReply Curl(const CurlRequest& request) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CurlReply reply;
  CURL* curl = initialised ? curl_easy_init() : nullptr;
  if (curl == nullptr) {
    reply.error = "no curl handle";
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  char error[CURL_ERROR_SIZE] = "";
  const std::string interface = "host!" + request.source;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (!request.source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = std::string(curl_easy_strerror(rc)) + ": " + error;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace snibo
