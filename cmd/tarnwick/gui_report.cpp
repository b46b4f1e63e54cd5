// The usage-report preview of the REST API.
#include <charconv>
#include <nlohmann/json.hpp>

#include "gui.h"
#include "usage_report.h"

namespace tw::tarnwick {

namespace {

// The REST API's view of the connection service, as the report reads it.
class reportConnections final : public usageConnections {
 public:
  explicit reportConnections(const connectionsIntf& c) : c_(c) {}
  std::string NATType() const override { return c_.NATType(); }

 private:
  const connectionsIntf& c_;
};

// A decimal integer with an optional sign; kUsageReportVersion for
// anything else and for values that are not positive.
int reportVersion(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v <= 0) {
    return kUsageReportVersion;
  }
  return v;
}

}  // namespace

void apiService::getReport(http::ResponseWriter& w, http::Request& r) {
  const reportConnections conns(*d_.connections);
  const reportFigures& figures = d_.usageFigures ? *d_.usageFigures : processFigures();
  sendJSON(w,
           reportData(*d_.cfg, *d_.model, conns, reportVersion(r.Query("version")), true, figures));
}

}  // namespace tw::tarnwick
