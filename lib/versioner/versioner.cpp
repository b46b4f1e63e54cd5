/*
 * Maps each strategy name to a lambda that hands its arguments to that strategy's New function and
 * returns the result as a shared Versioner, so a caller can pick one by configured text.
 */
#include "versioner/versioner.h"

#include "versioner/external.h"
#include "versioner/simple.h"
#include "versioner/staggered.h"
#include "versioner/trashcan.h"

namespace tw::versioner {

const std::map<std::string, Factory, std::less<>>& Factories() {
  // Allocated once and never freed, so no destructor at exit can pull the table from under a
  // thread still using it. Initialising the static is thread-safe.
  static const auto* table = new std::map<std::string, Factory, std::less<>>{
      {"external",
       [](const std::string& id, std::shared_ptr<fs::Filesystem> f, const Params& p) {
         return std::shared_ptr<Versioner>(NewExternal(id, std::move(f), p));
       }},
      {"simple",
       [](const std::string& id, std::shared_ptr<fs::Filesystem> f, const Params& p) {
         return std::shared_ptr<Versioner>(NewSimple(id, std::move(f), p));
       }},
      {"staggered",
       [](const std::string& id, std::shared_ptr<fs::Filesystem> f, const Params& p) {
         return std::shared_ptr<Versioner>(NewStaggered(id, std::move(f), p));
       }},
      {"trashcan",
       [](const std::string& id, std::shared_ptr<fs::Filesystem> f, const Params& p) {
         return std::shared_ptr<Versioner>(NewTrashcan(id, std::move(f), p));
       }},
  };
  return *table;
}

}  // namespace tw::versioner
