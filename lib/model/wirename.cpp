#include "model/wirename.h"

#include "foldersecret/secret.h"

namespace tw::model {

std::string folderWireName(std::string_view folderID) {
  auto key = foldersecret::FromString(folderID);
  return key ? (*key)->Hash() : std::string(folderID);
}

}  // namespace tw::model
