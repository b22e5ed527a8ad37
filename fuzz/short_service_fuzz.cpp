// The shortening service's handler on any request, with a store of its own in a
// scratch folder and an account whose key the input names as "@KEY@". Every reply
// must keep the service's promises, whatever came:
// - a shortening request (path "/") is answered with JSON that opens with the fixed
//   status object, in well-formed UTF-8;
// - a status is one the service gives, and a redirect's Location is printable ASCII;
// - the key is never in a reply unless the input put it in a keyword or long URL.
// The peer, 127.0.0.1, is a trusted proxy (as are 10.0.0.0/8 and ::1), so the
// input's X-Forwarded-For and X-Forwarded-Proto name the client and its scheme:
// the client must be the peer or an address the list held, each proxy passed a
// trusted one, the scheme "http", "https" or none; and from a peer that is not
// trusted the headers change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "forwarded.h"
#include "link_store.h"
#include "service.h"
#include "service_request.h"

namespace {

struct Store {
  snibo::fuzz::ScratchFolder folder{"short-service-fuzz"};
  snibo::short_service::LinkStore store{folder.path() / "links.db"};
  std::string key = store.NewKey("fuzzer");
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = input.find("@KEY@"); at != std::string::npos; at = input.find("@KEY@", at)) {
    input.replace(at, 5, store.key);
  }
  snibo::services::Request request = snibo::fuzz::RequestFromBytes(input);
  static const snibo::services::TrustedProxies trusted = [] {
    snibo::services::TrustedProxies proxies;
    std::string why;
    for (const char* network : {"127.0.0.1", "10.0.0.0/8", "::1"}) Check(proxies.Add(network, &why));
    return proxies;
  }();
  snibo::services::Request untrusted = request;
  untrusted.peer = "192.0.2.1";
  snibo::services::ApplyForwarded(untrusted, trusted);
  Check(untrusted.peer == "192.0.2.1" && untrusted.proxies.empty() && untrusted.forwarded_scheme.empty());
  snibo::services::ApplyForwarded(request, trusted);
  Check(request.forwarded_scheme.empty() || request.forwarded_scheme == "http" ||
        request.forwarded_scheme == "https");
  Check(request.peer == "127.0.0.1" ? request.proxies.empty() || trusted.Trusts(request.peer)
                                    : input.find(request.peer) != std::string::npos && !request.proxies.empty());
  Check(std::all_of(request.proxies.begin(), request.proxies.end(),
                    [](const std::string& proxy) { return trusted.Trusts(proxy); }));
  // A fresh service for each input, so that failed keys of one do not hold up the next.
  snibo::short_service::ShortService service(store.store, "http://127.0.0.1:8702/",
                                             snibo::short_service::OwnNames(false, "127.0.0.1", 8702));
  const snibo::services::Reply reply = service.Handle(request);

  static const std::set<int> kStatuses = {200, 301, 400, 401, 403, 404, 405, 409, 429};
  Check(kStatuses.contains(reply.status));
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (get && snibo::services::TargetPath(request.target) == "/") {
    Check(reply.body.starts_with("{\"status\":{\"code\":"));
    Check(snibo::fuzz::IsCleanText(reply.body));
  }
  for (const auto& [name, value] : reply.headers) {
    for (const char c : value) Check(c >= 0x20 && c < 0x7f);
  }
  if (input.find(store.key) == std::string::npos) Check(reply.body.find(store.key) == std::string::npos);
  return 0;
}
