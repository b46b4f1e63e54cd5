/*
 * Gives folder states their printable names and maps each of three folder types to the function
 * that builds its runner.
 */
#include "model/service.h"

#include "model/folder_recvonly.h"
#include "model/folder_sendonly.h"
#include "model/folder_sendrecv.h"

namespace tw::model {

std::string_view String(folderState s) {
  switch (s) {
    case folderState::idle:
      return "idle";
    case folderState::scanning:
      return "scanning";
    case folderState::syncing:
      return "syncing";
    case folderState::error:
      return "error";
  }
  return "unknown";
}

const folderFactories& DefaultFolderFactories() {
  // The runner kinds enter here as they are built.
  static const folderFactories table{
      {config::FolderType::kSendReceive, &sendReceiveFolder::New},
      {config::FolderType::kSendOnly, &sendOnlyFolder::New},
      {config::FolderType::kReceiveOnly, &receiveOnlyFolder::New},
  };
  // The local static is initialised once even if several threads make the first call, and later
  // calls return the same table.
  return table;
}

}  // namespace tw::model
