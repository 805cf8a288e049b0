// How a failed grpc++ call becomes the error Exec returns. grpc++'s own texts for failures it
// makes itself name the backend's address and differ from the ones the service reports, so those
// cases get fixed texts of ours; a status the backend sent passes through unchanged, with the
// details it attached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "backend_api/status.h"
#include "commons/error.h"

namespace morvalen::server_grpc {

// `debug_error_string` is the call context's; `closed` tells whether the call's connection was
// closed by its owner.
Error CallError(const grpc::Status& status, std::string_view debug_error_string, bool closed);

// The packed messages of a grpc-status-details-bin trailer; none when it cannot be decoded.
std::vector<StatusDetail> ParseStatusDetails(const std::string& bytes);

}  // namespace morvalen::server_grpc
