/*
 * Opens an HTTP CONNECT tunnel over a socket that is already connected to the proxy. Request
 * builds the request text, Handshake writes it, and ReadReplyHeader collects the answer up to its
 * blank line; only the status line is then checked. Every failure goes through Fail, which raises
 * EProxyException prefixed with the proxy's description.
 */
#include "Proxy.HTTP.h"

#include <algorithm>
#include <cctype>

#include "Basic.UniString.h"

namespace Proxy {

namespace {

// Letters, digits and the punctuation of host names and IPv6 literals; anything else (spaces, line breaks)
// could smuggle text into the request.
bool IsSafeHost(const std::string& AHost) {
  return !AHost.empty() && std::all_of(AHost.begin(), AHost.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
  });
}

bool EndsWith(const std::string& AText, std::string_view ASuffix) {
  return AText.size() >= ASuffix.size() && AText.compare(AText.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0;
}

}  // namespace

std::string THTTPConnectTunnel::Request(const std::string& AHost, uint16_t APort) const {
  if (!IsSafeHost(AHost)) Fail("invalid target host \"" + AHost + "\"");
  // Any colon marks an IPv6 literal, which is bracketed: "::1" with port 443 gives "[::1]:443".
  // That text appears both after CONNECT and in Host.
  const bool ipv6 = AHost.find(':') != std::string::npos;
  const std::string authority = (ipv6 ? "[" + AHost + "]" : AHost) + ":" + std::to_string(APort);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!UserName().empty())
    request += "Proxy-Authorization: Basic " + Basic::TUniString(UserName() + ":" + Password()).ToBase64String() + "\r\n";
  return request + "\r\n";
}

std::string THTTPConnectTunnel::ReadReplyHeader(Net::TTcpSocket& ASocket, const Net::TDeadline& ADeadline) const {
  std::string header;
  // Accepts both CRLF and bare LF line ends. The size test runs before each read, so the loop
  // fails once 16384 bytes have arrived without a blank line.
  while (!EndsWith(header, "\n\r\n") && !EndsWith(header, "\n\n")) {
    if (header.size() == MaxReplyHeaderSize)
      Fail(Basic::Format("answer header longer than %zu bytes", MaxReplyHeaderSize));
    header += Read(ASocket, 1, ADeadline);
  }
  return header;
}

void THTTPConnectTunnel::Handshake(Net::TTcpSocket& ASocket, const std::string& AHost, uint16_t APort,
                                   const Net::TDeadline& ADeadline) {
  Write(ASocket, Request(AHost, APort), ADeadline);
  const std::string header = ReadReplyHeader(ASocket, ADeadline);
  // "HTTP/1.1 200 Connection established"
  std::string status = header.substr(0, header.find('\n'));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  const size_t space = status.find(' ');
  // The status line needs "HTTP/", a space and three digits after it. For "HTTP/1.1 200 Connection
  // established" the space is at 8, and characters 9 to 11 are "200".
  if (status.compare(0, 5, "HTTP/") != 0 || space == std::string::npos || status.size() < space + 4 ||
      !std::all_of(status.begin() + space + 1, status.begin() + space + 4, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    Fail("not an HTTP answer: \"" + status.substr(0, 80) + "\"");
  // Any 2xx code opens the tunnel; the rest of the header is ignored.
  if (status[space + 1] != '2')
    Fail(Basic::Format("refused the tunnel to %s:%u: ", AHost.c_str(), APort) + status.substr(space + 1, 200));
}

}  // namespace Proxy
