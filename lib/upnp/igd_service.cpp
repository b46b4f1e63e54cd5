/*
 * Turns each port-mapping operation into one SOAP POST and reads the XML that comes back. The
 * IGDService methods write the action's element, soapRequest() wraps and sends it, and
 * soapFaultCode() or soapExternalIP() picks the one value needed out of the answer. An error
 * status keeps its body next to the error, because AddPortMapping() must look into the fault
 * before it decides whether to ask again. Nothing is kept between calls.
 */
#include "upnp/igd_service.h"

#include <fmt/format.h>

#include <charconv>

#include "base/quote.h"
#include "httpclient/client.h"
#include "upnp/debug.h"
#include "upnp/xml_internal.h"

namespace tw::upnp {

namespace {

constexpr char kSoapEnvelopeNS[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kSoapEncodingNS[] = "http://schemas.xmlsoap.org/soap/encoding/";

// The answer's document; a body that is no XML gives the parser's error.
base::Result<pugi::xml_node> decode(pugi::xml_document& doc, const std::string& body) {
  // The node returned belongs to doc, so the caller must keep doc alive while using it.
  auto r = doc.load_buffer(body.data(), body.size());
  if (!r) return base::Fail(base::NewError(fmt::format("XML syntax error: {}", r.description())));
  auto root = rootElement(doc);
  if (!root) return base::Fail(base::NewError("XML syntax error: no root element"));
  return root;
}

}  // namespace

base::Result<int> soapFaultCode(const std::string& body) {
  pugi::xml_document doc;
  auto root = decode(doc, body);
  if (!root) return base::Fail(root.error());
  auto code = path(*root, {"Body", "Fault", "detail", "UPnPError", "errorCode"});
  // Valid XML without an errorCode is no error here: 0 tells the caller that there is no code to
  // act on.
  if (!code) return 0;
  std::string_view text = code.child_value();
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "725" gives 725, while an empty text, " 725" or "725x" is
  // refused instead of being read in part.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::NewError("invalid UPnP error code " + base::Quote(text)));
  }
  return v;
}

base::Result<std::optional<net::IP>> soapExternalIP(const std::string& body) {
  pugi::xml_document doc;
  auto root = decode(doc, body);
  if (!root) return base::Fail(root.error());
  auto ip = path(*root, {"Body", "GetExternalIPAddressResponse", "NewExternalIPAddress"});
  // A missing element is a null node whose child_value() is "", so it takes the same way as text
  // that is no address.
  return net::ParseIP(ip.child_value());
}

// The URN and control URL are included so that several services of one device keep different IDs.
std::string IGDService::ID() const {
  return UUID + "/" + Device.FriendlyName + "/" + ServiceID + "/" + URN + "/" + URL;
}

// The envelope, lines separated by "\n":
//   <?xml version="1.0" ?>
//   \t<s:Envelope xmlns:s="<envelope ns>" s:encodingStyle="<encoding ns>">
//   \t<s:Body><body></s:Body>
//   \t</s:Envelope>
soapAnswer soapRequest(const std::string& url, const std::string& serviceType,
                       const std::string& function, const std::string& body,
                       const ExchangeLimits& limits) {
  const std::string envelope = fmt::format(
      "<?xml version=\"1.0\" ?>\n\t<s:Envelope xmlns:s=\"{}\" s:encodingStyle=\"{}\">\n"
      "\t<s:Body>{}</s:Body>\n\t</s:Envelope>\n",
      kSoapEnvelopeNS, kSoapEncodingNS, body);
  // The same limit bounds the connecting and the whole exchange. Redirects are off, so the POST
  // goes to the given URL and nowhere else.
  httpclient::Request req{
      .method = "POST",
      .url = url,
      .headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                  {"User-Agent", "tarnwick/1.0"},
                  {"SOAPAction", fmt::format("\"{}#{}\"", serviceType, function)},
                  {"Connection", "Close"},
                  {"Cache-Control", "no-cache"},
                  {"Pragma", "no-cache"}},
      .body = envelope,
      .connectTimeout = limits.timeout,
      .timeout = limits.timeout,
      .maxBodyBytes = limits.maxBytes,
      .followRedirects = false,
  };
  l().Debugln("SOAP Request URL: " + url);
  l().Debugln("SOAP Request:\n\n" + envelope);
  auto resp = httpclient::Default().Do(req);
  if (!resp) {
    l().Debugln("SOAP do:", resp.error());
    return {.err = resp.error()};
  }
  l().Debugf("SOAP Response: {}\n\n{}\n\n", resp->status, resp->body);
  // The body goes back along with the error: a UPnP fault arrives with status 500, and its code is
  // found only there.
  if (resp->statusCode >= 400) {
    return {.body = std::move(resp->body), .err = base::NewError(function + ": " + resp->status)};
  }
  return {.body = std::move(resp->body)};
}

// Mind the order: internalPort comes before externalPort here but after it in the message. The
// lease is sent in whole seconds, 60 minutes as 3600, and an absent LocalIP gives an empty
// NewInternalClient.
base::Result<int> IGDService::AddPortMapping(const nat::Protocol& protocol, int internalPort,
                                             int externalPort, const std::string& description,
                                             base::Duration lease) {
  const std::string body = fmt::format(
      "<u:AddPortMapping xmlns:u=\"{}\">\n"
      "\t<NewRemoteHost></NewRemoteHost>\n"
      "\t<NewExternalPort>{}</NewExternalPort>\n"
      "\t<NewProtocol>{}</NewProtocol>\n"
      "\t<NewInternalPort>{}</NewInternalPort>\n"
      "\t<NewInternalClient>{}</NewInternalClient>\n"
      "\t<NewEnabled>1</NewEnabled>\n"
      "\t<NewPortMappingDescription>{}</NewPortMappingDescription>\n"
      "\t<NewLeaseDuration>{}</NewLeaseDuration>\n"
      "</u:AddPortMapping>",
      URN, externalPort, protocol, internalPort, LocalIP ? LocalIP->String() : "", description,
      lease.WholeSeconds());
  auto answer = soapRequest(URL, URN, "AddPortMapping", body, limits_);
  // A fault can only matter to a call with a lease, since the one remedy is to drop the lease.
  // With 3600 and fault 725 the method calls itself with 0; that second call fails this test
  // whatever the answer, so at most two requests are sent. Any other code falls through to the
  // first error, while a fault that can't be decoded returns the decoding error.
  if (answer.err && lease > base::Duration(0)) {
    auto code = soapFaultCode(answer.body);
    if (!code) return base::Fail(code.error());
    if (*code == kOnlyPermanentLeases) {
      return AddPortMapping(protocol, internalPort, externalPort, description, base::Duration(0));
    }
  }
  if (answer.err) return base::Fail(answer.err);
  // The answer's body is not read on success; the gateway is taken to have mapped the port asked
  // for.
  return externalPort;
}

base::Result<std::optional<net::IP>> IGDService::GetExternalIPAddress() {
  const std::string body = fmt::format("<u:GetExternalIPAddress xmlns:u=\"{}\" />", URN);
  auto answer = soapRequest(URL, URN, "GetExternalIPAddress", body, limits_);
  if (answer.err) return base::Fail(answer.err);
  // Three outcomes reach the caller: an error for a failed call or broken XML, an empty optional
  // for an answer without an address, or the address.
  return soapExternalIP(answer.body);
}

// The mapping is named by remote host, external port and protocol; the empty remote host matches
// the one AddPortMapping() sends.
base::Error IGDService::DeletePortMapping(const nat::Protocol& protocol, int externalPort) {
  const std::string body = fmt::format(
      "<u:DeletePortMapping xmlns:u=\"{}\">\n"
      "\t<NewRemoteHost></NewRemoteHost>\n"
      "\t<NewExternalPort>{}</NewExternalPort>\n"
      "\t<NewProtocol>{}</NewProtocol>\n"
      "</u:DeletePortMapping>",
      URN, externalPort, protocol);
  // Only the error is passed on; the fault code in a refused answer's body is not looked at.
  return soapRequest(URL, URN, "DeletePortMapping", body, limits_).err;
}

}  // namespace tw::upnp
