// The views' out-of-line destructors: one home for their type information.
#include "modelview/connection.h"
#include "modelview/connmodel.h"
#include "modelview/tracker.h"

namespace tw::modelview {

Connection::~Connection() = default;
Model::~Model() = default;
TrackerModel::~TrackerModel() = default;
TrackerService::~TrackerService() = default;

}  // namespace tw::modelview
