// The device's identity files and the generate action. A device
// certificate is created only where there is none: a key pair that exists
// but cannot be loaded, or one file without the other, is reported and left
// untouched, because a new certificate is a new device ID. Start-up thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/deviceid.h"
#include "tlsutil/certificate.h"

namespace tw::tarnwick {

// The common name of every device certificate.
inline constexpr std::string_view kDeviceCertName = "tarnwick";

struct DeviceCertificate {
  tlsutil::Certificate cert;
  protocol::DeviceID id;
  bool created = false;  // made now; false when it was loaded
};

// Loads the pair at certFile and keyFile, or, when neither file exists,
// runs beforeCreate (if any) and creates a self-signed ECDSA P-384 pair
// there. Errors: "Create certificate: <err>", or, for a pair that exists
// only in part or does not load, "Cannot load device certificate <cert>
// and key <key>: <err>", with both files left as they are.
base::Result<DeviceCertificate> loadOrCreateDeviceCertificate(
    const std::string& certFile, const std::string& keyFile,
    const std::function<void()>& beforeCreate = {});

// The -generate action on dir: the device's key pair (kept when it exists)
// and, unless "setting.dat" exists, a first configuration for it. Fails
// with the whole fatal line.
base::Error generate(std::string_view dir);

}  // namespace tw::tarnwick
