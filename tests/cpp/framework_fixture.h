// Shared pieces of the framework tests: an optimizer state with captured
// console sinks, a scratch directory that the test works in, file reading,
// and a small problem whose callbacks are set per test.
#ifndef RIVULET_TESTS_FRAMEWORK_FIXTURE_H
#define RIVULET_TESTS_FRAMEWORK_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "state_support.h"

namespace fwtest {

using rivulet::Optimizer;
using rivulet::Problem;

// A fresh directory under the system's temporary directory, made the
// working directory for the life of the object.
class ScratchDir {
 public:
  ScratchDir() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) old_ = cwd;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") +
                       "/kestrel-fw-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = buf.data();
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir failed";
  }
  ~ScratchDir() {
    if (!old_.empty()) {
      int rc = chdir(old_.c_str());
      (void)rc;
    }
    remove_tree(path_);
  }
  // Names of the entries of the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string s = e->d_name;
        if (s != "." && s != "..") out.push_back(s);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static void remove_tree(const std::string& p) {
    if (DIR* d = opendir(p.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string s = e->d_name;
        if (s == "." || s == "..") continue;
        std::string q = p + "/" + s;
        struct stat st;
        if (lstat(q.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          remove_tree(q);
        else
          std::remove(q.c_str());
      }
      closedir(d);
    }
    rmdir(p.c_str());
  }
  std::string old_, path_;
};

inline std::string read_file(const std::string& path) {
  std::string t;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, k);
    std::fclose(f);
  }
  return t;
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The whole text of a file with its line starting at offset `from` (up to
// and including the next line end) removed; used to drop the ctime line.
inline std::string drop_line(const std::string& t, size_t from) {
  size_t end = t.find('\n', from);
  if (end == std::string::npos) return t.substr(0, from);
  return t.substr(0, from) + t.substr(end + 1);
}

// An optimizer state with captured console output and error.
struct State : statetest::SizedState {
  // Sets the dimensions as user_init_size would and allocates the arrays.
  void size(int n, int nlin, int nonlin, int iterma = 10, int nstep = 20) {
    statetest::size_state(s, n, nlin, nonlin, nstep, iterma);
  }
};

// A problem whose callbacks do what the test sets; unset callbacks do
// nothing.  Counts the calls of each.
struct TestProblem : Problem {
  std::function<void(Optimizer&)> on_size, on_init, on_setup, on_solchk;
  std::function<void(Optimizer&, int)> on_extern;
  std::function<void(Optimizer&, double*, double*)> on_ef, on_egradf;
  int n_size = 0, n_init = 0, n_setup = 0, n_ef = 0, n_egradf = 0, n_econ = 0,
      n_econgrad = 0, n_extern = 0, n_newx = 0, n_solchk = 0;
  std::vector<int> extern_modes;

  void user_init_size(Optimizer& s) override {
    ++n_size;
    if (on_size) on_size(s);
  }
  void user_init(Optimizer& s) override {
    ++n_init;
    if (on_init) on_init(s);
  }
  void setup(Optimizer& s) override {
    ++n_setup;
    if (on_setup) on_setup(s);
  }
  void ef(Optimizer& s, double* x, double* fx) override {
    ++n_ef;
    if (on_ef) on_ef(s, x, fx);
  }
  void egradf(Optimizer& s, double* x, double* grad) override {
    ++n_egradf;
    if (on_egradf) on_egradf(s, x, grad);
  }
  void econ(Optimizer&, int, int*, double*, double*, int*) override {
    ++n_econ;
  }
  void econgrad(Optimizer&, int*, int, double*, double**) override {
    ++n_econgrad;
  }
  void eval_extern(Optimizer& s, int mode) override {
    ++n_extern;
    extern_modes.push_back(mode);
    if (on_extern) on_extern(s, mode);
  }
  void newx(Optimizer&, double*, double*, int, double**, int* cont) override {
    ++n_newx;
    *cont = 1;
  }
  void solchk(Optimizer& s) override {
    ++n_solchk;
    if (on_solchk) on_solchk(s);
  }
};

}  // namespace fwtest

#endif
