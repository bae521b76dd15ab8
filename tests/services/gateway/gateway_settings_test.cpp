// The relay addresses: what is accepted, what is refused and with which message.
#include <gtest/gtest.h>

#include "services/gateway/gateway_settings.h"

namespace corvane::services::gateway {
namespace {

// Runs addresses through checked_relay_url, which gives back the address without surrounding
// blanks or an error that starts from the variable's name. It also checks how the device id is
// added to an accepted address, and which hosts count as loopback, the rule that decides whether
// the unencrypted scheme may be used.
TEST(GatewaySettings, RelayAddressChecks) {
  struct Case {
    std::optional<std::string> raw;
    std::string expected;  // the URL, or the error
  };
  const std::string var = "CORVANE_GATEWAY_URL";
  const Case cases[] = {
      {std::nullopt, var + " is not set"},
      {std::string("   \t"), var + " cannot be empty when set"},
      {std::string("\xff\xfe"), var + " must contain valid Unicode"},
      {std::string("ws://relay.example/ws/v1/connect"), var + " must use wss, or ws on a loopback host"},
      {std::string("http://127.0.0.1/ws"), var + " must use wss, or ws on a loopback host"},
      {std::string("ws://127.0.0.1:9/ws/v1/connect"), "ws://127.0.0.1:9/ws/v1/connect"},
      {std::string("ws://127.8.9.10/x"), "ws://127.8.9.10/x"},
      {std::string("ws://128.0.0.1/x"), var + " must use wss, or ws on a loopback host"},
      {std::string("ws://127.0.0.1.example/x"), var + " must use wss, or ws on a loopback host"},
      {std::string(" ws://LOCALHOST:80/x "), "ws://LOCALHOST:80/x"},
      {std::string("ws://[::1]:8080/x"), "ws://[::1]:8080/x"},
      {std::string("WSS://relay.example/ws/v1/connect"), "WSS://relay.example/ws/v1/connect"},
      {std::string("wss://relay.example/ws?x=1"), var + " must not contain credentials, query parameters, or fragments"},
      {std::string("wss://relay.example/ws?"), var + " must not contain credentials, query parameters, or fragments"},
      {std::string("wss://relay.example/ws#f"), var + " must not contain credentials, query parameters, or fragments"},
      {std::string("wss://user@relay.example/ws"), var + " must not contain credentials, query parameters, or fragments"},
      {std::string("wss://u:p@relay.example/ws"), var + " must not contain credentials, query parameters, or fragments"},
  };
  for (const auto& c : cases) {
    // The view points into the row's own string, which outlives the call. An unset variable is
    // passed as nullopt, not as an empty view, because the two are answered differently.
    auto r = checked_relay_url(var, c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt, "wss", "ws");
    EXPECT_EQ(r ? *r : r.error().text(), c.expected) << (c.raw ? *c.raw : "(unset)");
  }
  auto bad = checked_relay_url(var, std::string_view("not a url"), "wss", "ws");
  ASSERT_FALSE(bad.ok());
  // Compares just the start, leaving the detail after it free to change.
  EXPECT_TRUE(bad.error().text().starts_with("Invalid CORVANE_GATEWAY_URL")) << bad.error().text();
  // The HTTP base has its own pair of schemes.
  auto http = checked_relay_url("CORVANE_GATEWAY_HTTP_URL", std::string_view("http://localhost:1/gw/"), "https", "http");
  EXPECT_EQ(http ? *http : http.error().text(), "http://localhost:1/gw/");
}

TEST(GatewaySettings, ConnectionUrlEncodesTheDevice) {
  auto url = gateway_connection_url("ws://127.0.0.1:9/ws/v1/connect", "dev 1&x=y");
  ASSERT_TRUE(url.ok());
  // The space becomes "+", "&" becomes %26 and "=" becomes %3D, so the text after "&" stays part
  // of device_id instead of adding a parameter x.
  EXPECT_EQ(*url, "ws://127.0.0.1:9/ws/v1/connect?device_id=dev+1%26x%3Dy&device_type=c");
  EXPECT_EQ(percent_encode("a/b?c#d"), "a%2Fb%3Fc%23d");
}

TEST(GatewaySettings, LoopbackHosts) {
  // Letter case does not matter, and an IPv6 address may come with or without its brackets.
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // Three parts, a part above 255 and a hexadecimal part are not taken as IPv4 addresses, even
  // where another parser might read them as 127.0.0.1.
  for (const char* host : {"", "localhost.example", "127.0.0", "127.0.0.256", "10.0.0.1", "::2", "0x7f.0.0.1"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace corvane::services::gateway
