// The fixture that the network tests serve from: it is stopped right after it starts,
// it keeps every target, and it holds connections open only when asked to.
#include "test_http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

namespace snibo {
namespace {

TEST(TestHttpServer, StopsAtOnceWithoutARequestAndThenRefusesConnections) {
  // Stopped straight after the constructor, before the serving thread has done
  // anything else; a server that did not wait until it listened hangs here now and
  // then (ctest's timeout catches it).
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TestHttpServer server([](httplib::Server&) {});
    EXPECT_TRUE(server.Running());
    server.Stop();
    EXPECT_FALSE(server.Running());
    server.Stop();
    httplib::Client client(server.Url(""));
    const httplib::Result result = client.Get("/");
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error(), httplib::Error::Connection);
  }
  for (int round = 0; round < 20; ++round) TestHttpServer([](httplib::Server&) {});
}

TEST(TestHttpServer, KeepsTargetsInOrderAndKeepsConnectionsOpenOnlyWhenAsked) {
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "one request per connection");
    // Each reply is the client's port, which tells whether the connection was reused.
    TestHttpServer server(
        [](httplib::Server& http) {
          http.Get("/port", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(std::to_string(request.remote_port), "text/plain");
          });
        },
        {.keep_alive = keep_alive});
    httplib::Client client(server.Url(""));
    client.set_keep_alive(true);
    const httplib::Result first = client.Get("/port?n=1");
    const httplib::Result missing = client.Get("/no%20route");
    const httplib::Result second = client.Get("/port?n=2");
    ASSERT_TRUE(first && missing && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(first->body == second->body, keep_alive) << first->body << " " << second->body;
    EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/port?n=1", "/no%20route", "/port?n=2"}));
    client.stop();
  }
}

}  // namespace
}  // namespace snibo
