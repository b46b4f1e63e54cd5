/*
 * Runs IGDService against a local HTTP server that records requests and gives prepared answers.
 * Requests are compared as whole strings with the envelopes built by the helpers here, so a
 * changed tab or line break fails a test. The answers cover success, UPnP faults, broken XML and
 * refused calls, and the number of recorded requests shows whether a call was repeated.
 */
#include "upnp/igd_service.h"

#include <gtest/gtest.h>

#include "httpclient/fakeserver.h"

namespace tw::upnp {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

constexpr char kURN[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Written out rather than shared with soapRequest(), so that a change to the envelope there shows
// up as a difference.
std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" ?>\n"
         "\t<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
         "\t<s:Body>" +
         body + "</s:Body>\n\t</s:Envelope>\n";
}

// The outer elements carry the prefix s: and UPnPError a default namespace, so the lookup has to
// find the code by local names.
std::string fault(const std::string& code) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
         "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         code +
         "</errorCode><errorDescription>x</errorDescription></UPnPError></detail>"
         "</s:Fault></s:Body></s:Envelope>";
}

// The fixed values are those Fixture::add() passes; only the lease differs between the first call
// and its repetition.
std::string addBody(int lease) {
  return "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
         "\t<NewRemoteHost></NewRemoteHost>\n"
         "\t<NewExternalPort>40000</NewExternalPort>\n"
         "\t<NewProtocol>TCP</NewProtocol>\n"
         "\t<NewInternalPort>22000</NewInternalPort>\n"
         "\t<NewInternalClient>192.168.1.10</NewInternalClient>\n"
         "\t<NewEnabled>1</NewEnabled>\n"
         "\t<NewPortMappingDescription>tarnwick-40000</NewPortMappingDescription>\n"
         "\t<NewLeaseDuration>" +
         std::to_string(lease) +
         "</NewLeaseDuration>\n"
         "</u:AddPortMapping>";
}

// The server is declared before the service because the control URL is taken from the running
// server, and members are initialized in this order.
struct Fixture {
  FakeServer gw;
  IGDService svc{"uuid-1",
                 upnpDevice{.FriendlyName = "WAN Device"},
                 "urn:upnp-org:serviceId:WANIPConn1",
                 gw.URL("/ctl/IPConn"),
                 kURN,
                 net::ParseIP("192.168.1.10")};

  // Gives both halves of the result: the port with an empty error on success, or 0 with the error
  // on failure.
  int add(base::Duration lease, base::Error* err) {
    auto r = svc.AddPortMapping("TCP", 22000, 40000, "tarnwick-40000", lease);
    *err = r ? base::Error() : r.error();
    return r.value_or(0);
  }
};

TEST(IGDService, AddPortMappingSendsTheEnvelopeAndHeadersExactly) {
  Fixture fx;
  EXPECT_EQ(fx.svc.ID(), "uuid-1/WAN Device/urn:upnp-org:serviceId:WANIPConn1/" +
                             std::string(kURN) + "/" + fx.gw.URL("/ctl/IPConn"));
  base::Error err;
  EXPECT_EQ(fx.add(base::Minutes(60), &err), 40000);
  EXPECT_FALSE(err) << err.Text();
  auto reqs = fx.gw.Requests();
  // An assertion that stops the test, since the next line indexes the list.
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/ctl/IPConn");
  // The 60 minutes asked for must arrive as 3600 seconds.
  EXPECT_EQ(r.body, envelope(addBody(3600)));
  // Put into a map to look fields up by name, whatever their order on the wire.
  std::map<std::string, std::string> fields(r.headers.begin(), r.headers.end());
  EXPECT_EQ(fields["SOAPAction"], "\"" + std::string(kURN) + "#AddPortMapping\"");
  EXPECT_EQ(fields["Content-Type"], "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(fields["User-Agent"], "tarnwick/1.0");
  EXPECT_EQ(fields["Connection"], "Close");
  EXPECT_EQ(fields["Cache-Control"], "no-cache");
  EXPECT_EQ(fields["Pragma"], "no-cache");
}

// Only fault 725 on a call with a lease may cause a second request; each row fixes the number of
// requests and the error that comes back.
TEST(IGDService, FaultsOfAddPortMapping) {
  struct Row {
    const char* name;
    std::string firstAnswer;  // the fault body of the first call (status 500)
    size_t calls;
    std::string err;  // the text of the error returned
  } rows[] = {
      {"only permanent leases: asked once more with lease 0, its failure returned", fault("725"), 2,
       "AddPortMapping: 500 Internal Server Error"},
      {"another fault code", fault("718"), 1, "AddPortMapping: 500 Internal Server Error"},
      {"an undecodable fault", "<not xml", 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    int calls = 0;
    fx.gw.Handle([&](const RecordedRequest&) {
      // The first request gets the row's fault and a later one 501, so the repetition fails as
      // well and its error is what the caller sees.
      return FakeResponse{.status = 500, .body = ++calls == 1 ? row.firstAnswer : fault("501")};
    });
    base::Error err;
    fx.add(base::Minutes(60), &err);
    ASSERT_TRUE(err);
    auto reqs = fx.gw.Requests();
    ASSERT_EQ(reqs.size(), row.calls);
    if (row.calls == 2) {
      // The repeated request must equal the first in everything but the lease, now 0.
      EXPECT_EQ(reqs[1].body, envelope(addBody(0)));
    }
    if (!row.err.empty()) {
      EXPECT_EQ(err.Text(), row.err);
    } else {
      // Only a part is compared, because the parser's own description follows it.
      EXPECT_NE(err.Text().find("XML syntax error"), std::string::npos) << err.Text();
    }
  }
  // A call without a lease is not repeated.
  Fixture fx;
  // The gateway answers 725 again, but with lease 0 there is nothing left to drop: one request,
  // and the status error comes back.
  fx.gw.Respond({.status = 500, .body = fault("725")});
  base::Error err;
  fx.add(base::Duration(0), &err);
  EXPECT_EQ(err.Text(), "AddPortMapping: 500 Internal Server Error");
  EXPECT_EQ(fx.gw.Requests().size(), 1u);
}

// One fixture serves all the calls, so the recorded requests add up from step to step.
TEST(IGDService, ExternalAddressAndDeletion) {
  auto answer = [](const std::string& ip) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
           "envelope/\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"" +
           std::string(kURN) + "\"><NewExternalIPAddress>" + ip +
           "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  };
  Fixture fx;
  fx.gw.Respond({.body = answer("203.0.113.7")});
  auto ip = fx.svc.GetExternalIPAddress();
  // Two checks: the call succeeded, and the optional inside holds an address.
  ASSERT_TRUE(ip && *ip);
  EXPECT_EQ((*ip)->String(), "203.0.113.7");
  EXPECT_EQ(fx.gw.Requests()[0].body,
            envelope("<u:GetExternalIPAddress xmlns:u=\"" + std::string(kURN) + "\" />"));

  // Readable XML with a useless address is an absent value, not an error; the broken XML after it
  // is an error.
  fx.gw.Respond({.body = answer("not an address")});
  ip = fx.svc.GetExternalIPAddress();
  ASSERT_TRUE(ip);  // no error
  EXPECT_FALSE(*ip);
  fx.gw.Respond({.body = "<broken"});
  EXPECT_FALSE(fx.svc.GetExternalIPAddress());
  // An error status is reported as the function's name and the status line, without looking for an
  // address.
  fx.gw.Respond({.status = 501, .reason = "Not Implemented"});
  auto refused = fx.svc.GetExternalIPAddress();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "GetExternalIPAddress: 501 Not Implemented");

  fx.gw.Respond({});
  // The method returns an error object, so false means that the deletion succeeded.
  EXPECT_FALSE(fx.svc.DeletePortMapping("TCP", 40000));
  auto reqs = fx.gw.Requests();
  // The deletion is the fifth request, after four address queries, so it is taken from the end.
  EXPECT_EQ(reqs.back().body,
            envelope("<u:DeletePortMapping xmlns:u=\"" + std::string(kURN) +
                     "\">\n\t<NewRemoteHost></NewRemoteHost>\n\t<NewExternalPort>40000"
                     "</NewExternalPort>\n\t<NewProtocol>TCP</NewProtocol>\n"
                     "</u:DeletePortMapping>"));
  std::map<std::string, std::string> fields(reqs.back().headers.begin(), reqs.back().headers.end());
  EXPECT_EQ(fields["SOAPAction"], "\"" + std::string(kURN) + "#DeletePortMapping\"");
}

}  // namespace
}  // namespace tw::upnp
