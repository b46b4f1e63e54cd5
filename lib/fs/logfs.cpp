/*
 * Wraps a filesystem so that an overridden operation runs on the wrapped one first, is then
 * written out as a single debug line, and returns its outcome unchanged. The overloads of text
 * turn arguments and results into strings, valueText and errorOf split a Result into its two
 * parts, and log joins the pieces when debugging is on. Those strings are built before log checks
 * the level, so their cost is paid even when nothing is written. Type and URI are not overridden
 * and pass through unlogged.
 */
#include "fs/logfs.h"

#include <fmt/format.h>

#include "base/format.h"
#include "fs/debug.h"
#include "fs/forwarding.h"

namespace tw::fs {

namespace {

// Text forms of the values a line shows.
std::string text(std::string_view s) { return std::string(s); }
std::string text(const base::Error& e) { return e ? e.Text() : "<nil>"; }
// Decimal, not octal: mode 0755 shows as 493.
std::string text(FileMode m) { return std::to_string(m); }
std::string text(int v) { return std::to_string(v); }
// A string literal passed to text would land here, because pointer to bool beats the conversion to
// string_view; pass a string_view instead.
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(const base::Time& t) { return t.String(); }
std::string text(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}
// Doubled braces print as one, so free 5 and total 10 show as {5 10}.
std::string text(const fs::Usage& u) { return fmt::format("{{{} {}}}", u.free, u.total); }
std::string text(const FileInfoPtr& fi) {
  if (!fi) return "<nil>";
  return fmt::format("{{{} {} {} {}}}", fi->Name(), fi->Size(), fi->Mode(), fi->ModTime());
}
// Takes the pointer by reference and only reads the name, so the file stays with the result that
// is returned to the caller.
std::string text(const std::unique_ptr<File>& f) { return f ? "&{" + f->Name() + "}" : "<nil>"; }
// Matchers are shown by address, which is enough to tell two live ones apart.
std::string text(const std::shared_ptr<Matcher>& m) { return fmt::format("{}", fmt::ptr(m.get())); }

template <typename T>
std::string valueText(const base::Result<T>& r) {
  // On failure the value shows as an empty T, so the line keeps its fields in place: DirNames
  // shows [] and Open shows <nil>, each followed by the error.
  return r ? text(*r) : text(T{});
}
template <typename T>
base::Error errorOf(const base::Result<T>& r) {
  // A success becomes a default Error, which text shows as <nil>.
  return r ? base::Error() : r.error();
}

// An operation added to Filesystem is logged only once it is overridden here too.
class logFilesystem final : public ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;

  base::Error Chmod(std::string_view name, FileMode mode) override {
    // The call comes before the log line so that the line can show the outcome; while the call
    // runs, nothing has been logged for it yet.
    auto err = next().Chmod(name, mode);
    log("Chmod", text(name), text(mode), text(err));
    return err;
  }
  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override {
    auto err = next().Chtimes(name, atime, mtime);
    log("Chtimes", text(name), text(atime), text(mtime), text(err));
    return err;
  }
  base::Result<std::unique_ptr<File>> Create(std::string_view name) override {
    auto r = next().Create(name);
    log("Create", text(name), valueText(r), text(errorOf(r)));
    return r;
  }
  base::Error CreateSymlink(std::string_view target, std::string_view name) override {
    auto err = next().CreateSymlink(target, name);
    log("CreateSymlink", text(target), text(name), text(err));
    return err;
  }
  base::Result<std::vector<std::string>> DirNames(std::string_view name) override {
    auto r = next().DirNames(name);
    log("DirNames", text(name), valueText(r), text(errorOf(r)));
    return r;
  }
  GlobResult Glob(std::string_view pattern) override {
    auto r = next().Glob(pattern);
    log("Glob", text(pattern), text(r.matches), text(r.err));
    return r;
  }
  base::Error Hide(std::string_view name) override {
    auto err = next().Hide(name);
    log("Hide", text(name), text(err));
    return err;
  }
  base::Result<FileInfoPtr> Lstat(std::string_view name) override {
    auto r = next().Lstat(name);
    log("Lstat", text(name), valueText(r), text(errorOf(r)));
    return r;
  }
  base::Error Mkdir(std::string_view name, FileMode perm) override {
    auto err = next().Mkdir(name, perm);
    log("Mkdir", text(name), text(perm), text(err));
    return err;
  }
  base::Error MkdirAll(std::string_view name, FileMode perm) override {
    auto err = next().MkdirAll(name, perm);
    log("MkdirAll", text(name), text(perm), text(err));
    return err;
  }
  base::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    auto r = next().Open(name);
    log("Open", text(name), valueText(r), text(errorOf(r)));
    return r;
  }
  base::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                               FileMode perm) override {
    auto r = next().OpenFile(name, flags, perm);
    log("OpenFile", text(name), text(flags), text(perm), valueText(r), text(errorOf(r)));
    return r;
  }
  base::Result<std::string> ReadSymlink(std::string_view name) override {
    auto r = next().ReadSymlink(name);
    log("ReadSymlink", text(name), valueText(r), text(errorOf(r)));
    return r;
  }
  base::Error Remove(std::string_view name) override {
    auto err = next().Remove(name);
    log("Remove", text(name), text(err));
    return err;
  }
  base::Error RemoveAll(std::string_view name) override {
    auto err = next().RemoveAll(name);
    log("RemoveAll", text(name), text(err));
    return err;
  }
  base::Error Rename(std::string_view oldname, std::string_view newname) override {
    auto err = next().Rename(oldname, newname);
    log("Rename", text(oldname), text(newname), text(err));
    return err;
  }
  base::Result<std::vector<std::string>> Roots() override {
    auto r = next().Roots();
    log("Roots", valueText(r), text(errorOf(r)));
    return r;
  }
  base::Result<FileInfoPtr> Stat(std::string_view name) override {
    auto r = next().Stat(name);
    log("Stat", text(name), valueText(r), text(errorOf(r)));
    return r;
  }
  bool SymlinksSupported() override {
    bool v = next().SymlinksSupported();
    log("SymlinksSupported", text(v));
    return v;
  }
  base::Error Unhide(std::string_view name) override {
    auto err = next().Unhide(name);
    log("Unhide", text(name), text(err));
    return err;
  }
  base::Result<fs::Usage> Usage(std::string_view name) override {
    auto r = next().Usage(name);
    log("Usage", text(name), valueText(r), text(errorOf(r)));
    return r;
  }
  base::Error Walk(std::string_view root, const WalkFunc& fn) override {
    auto err = next().Walk(root, fn);
    // The callback shows as the address of the object passed in. The line comes after the whole
    // traversal, so anything fn logs appears before it.
    log("Walk", text(root), fmt::format("{}", fmt::ptr(&fn)), text(err));
    return err;
  }
  base::Result<std::shared_ptr<base::Chan<Event>>> Watch(std::string_view name,
                                                         std::shared_ptr<Matcher> matcher,
                                                         const base::Context& ctx,
                                                         bool ignorePerms) override {
    // The text has to be taken before the move on the next line, which leaves matcher null.
    std::string m = text(matcher);
    auto r = next().Watch(name, std::move(matcher), ctx, ignorePerms);
    // The channel is left out; of the result only the error is shown.
    log("Watch", text(name), m, text(ignorePerms), text(errorOf(r)));
    return r;
  }

 private:
  // One line: caller, type, URI, operation, values. C++ offers no lookup of
  // the calling source line at run time, so the caller reads "unknown".
  template <typename... V>
  void log(std::string_view op, const V&... values) {
    // Returning here spares the calls to Type and URI and the joining.
    if (!l().IsDebugging()) return;
    std::string line = fmt::format("unknown {} {} {}", next().Type().String(), next().URI(), op);
    ((line.append(" ").append(values)), ...);
    // The line goes in as an argument, not as the format string, because values such as {5 10}
    // contain braces that would be read as placeholders.
    l().Debugf("{}", line);
  }
};

}  // namespace

std::shared_ptr<Filesystem> newLogFilesystem(std::shared_ptr<Filesystem> next) {
  return std::make_shared<logFilesystem>(std::move(next));
}

}  // namespace tw::fs
