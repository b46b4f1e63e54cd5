// autoclosedFile: the monitor's log file writer. The file is opened by the
// first write (emptied on the first open of this writer's life, appended to
// on later ones, created 0644) and closed again when writes pause for the
// close delay, and at the latest about close delay after the maximum open
// time: writes after that no longer put the close off. A file moved away or
// removed while closed is created anew by the next write. Closing happens
// on the clock's timer. Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tw::tarnwick {

class autoclosedFile {
 public:
  // Arms the close timer to fire one minute from now. The clock must
  // outlive the writer.
  autoclosedFile(std::string name, base::Duration closeDelay, base::Duration maxOpenTime,
                 base::Clock& clock);
  autoclosedFile(const autoclosedFile&) = delete;
  autoclosedFile& operator=(const autoclosedFile&) = delete;
  ~autoclosedFile();

  // Opens the file when it is not open, then writes all of data. An open
  // failure writes nothing; the next write tries to open it again.
  base::Error Write(std::string_view data);
  // Stops the timer and closes the file when one is open; that close's
  // error. Writes after Close open the file again.
  base::Error Close();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

std::unique_ptr<autoclosedFile> newAutoclosedFile(std::string name, base::Duration closeDelay,
                                                  base::Duration maxOpenTime, base::Clock& clock);

}  // namespace tw::tarnwick
