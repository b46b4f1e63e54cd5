/*
 * Turns one file's pull progress into a JSON object, by the to_json overload that nlohmann::json
 * finds through argument-dependent lookup when a pullerProgress is converted.
 */
#include "model/pullerstate.h"

#include <nlohmann/json.hpp>

namespace tw::model {

void to_json(nlohmann::json& j, const pullerProgress& p) {
  j = nlohmann::json{
      {"total", p.Total},
      {"reused", p.Reused},
      {"copiedFromOrigin", p.CopiedFromOrigin},
      {"copiedFromOriginShifted", p.CopiedFromOriginShifted},
      {"copiedFromElsewhere", p.CopiedFromElsewhere},
      {"pulled", p.Pulled},
      {"pulling", p.Pulling},
      {"bytesDone", p.BytesDone},
      {"bytesTotal", p.BytesTotal},
  };
}

}  // namespace tw::model
