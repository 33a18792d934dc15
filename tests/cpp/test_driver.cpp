// The driver: file names, defaults, checks, start-point correction, scaling,
// the fatal checks and the release of everything on every way out.
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "framework_fixture.h"

using fwtest::file_exists;
using fwtest::Optimizer;
using fwtest::read_file;
using fwtest::ScratchDir;
using fwtest::State;
using fwtest::TestProblem;
using rivulet::FatalError;
using rivulet::format;
using statetest::contents;

namespace {

// A state sized as for n variables and nlin linear constraints, with the
// driver's defaults in place; the test then sets the problem data and calls
// kestrel_prepare.
struct Prepared : State {
  explicit Prepared(int n, int nlin = 0) {
    size(n, nlin, 0);
    s.kestrel_defaults();
    s.meu = std::tmpfile();
  }
};

// The problem of the whole-run tests: two variables in [0, 10] x [-1e20, 5]
// and one linear constraint x1 + 2 x2 >= 1, start point (12, 1).
struct Box : TestProblem {
  Box() {
    on_size = [](Optimizer& s) {
      s.n = 2;
      s.nlin = 1;
      s.nonlin = 0;
      s.iterma = 5;
      s.nstep = 10;
    };
    on_init = [this](Optimizer& s) {
      s.kestrel_x[1] = 12;
      s.kestrel_x[2] = 1;
      s.low[1] = 0;
      s.up[1] = 10;
      s.low[2] = -1e20;
      s.up[2] = 5;
      s.low[3] = 1;
      s.up[3] = 1e20;
      s.gres[1][1] = 1;
      s.gres[2][1] = 2;
      std::snprintf(s.name, sizeof s.name, "%s", name.c_str());
      if (init_extra) init_extra(s);
    };
  }
  std::string name = "box";
  std::function<void(Optimizer&)> init_extra;
};

// A solving stage that stands in for elimination and iteration in these
// tests: it records that it ran and ends the run with the given code.
struct Stage {
  int calls = 0;
  float code = 0;
  std::function<void(Optimizer&)> body;
  std::function<void(Optimizer&)> fn() {
    return [this](Optimizer& s) {
      ++calls;
      s.optite = code;
      if (body) body(s);
    };
  }
};

}  // namespace

TEST(Driver, FileStem) {
  struct Case {
    const char* name;
    const char* stem;
  } cases[] = {
      {"  my-prob.1", "myxprobx"}, {"ab cd", "abxxxxxx"},
      {"", "xxxxxxxx"},            {"     ", "xxxxxxxx"},
      {"abcdefghijk", "abcdefgh"}, {"ABC123z9", "ABC123z9"},
      {"a.b_c", "axbxcxxx"},       {"\xc3\xa9t\xc3\xa9", "xxtxxxxx"},
      {"\tab", "xabxxxxx"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Optimizer::kestrel_file_stem(c.name), c.stem) << c.name;
}

TEST(Driver, StartPointCorrection) {
  const double big = 1e20;
  struct Case {
    double low, up, x, want;
    int corr;
  } cases[] = {
      {0, big, -3, 0.2, 1},       // lower bound only: low + 2 del0
      {0, 1, 2, 0.5, 1},          // both: the midpoint
      {-big, 5, 7, 4.8, 1},       // upper bound only: up - 2 del0
      {-2, 4, 4, 4, 0},           // on a bound: inside
      {-big, big, 3, 3, 0},       // free
      {-big, big, -2e20, -2e20, 1},  // outside a bound that counts as absent
  };
  for (const Case& c : cases) {
    for (int silent : {0, 1}) {
      Prepared p(1);
      Optimizer& s = p.s;
      s.silent = silent;
      s.del0 = 0.1;
      s.low[1] = c.low;
      s.up[1] = c.up;
      s.kestrel_x[1] = c.x;
      s.kestrel_prepare();
      EXPECT_DOUBLE_EQ(s.kestrel_x[1], c.want) << "x " << c.x;
      EXPECT_EQ(s.corr, c.corr) << "x " << c.x;
      const std::string mes = contents(s.meu);
      if (c.corr && !silent)
        EXPECT_EQ(mes, "step=0\nstartvalue corrected in order to fit bounds\n");
      else
        EXPECT_EQ(mes, "");
    }
  }
}

TEST(Driver, Del0LimitedByTheRanges) {
  const double big = 1e20;
  struct Case {
    double low1, up1, xsc1, low2, up2, del0, want;
  } cases[] = {
      {0, 1, 1, -big, big, 1, 0.25},
      {0, 1, 2, -big, big, 1, 0.125},    // a quarter of the scaled width
      {0, 1, 1, -big, big, 0.1, 0.1},    // already smaller
      {3, 3, 1, -big, big, 1, 1},        // an equality does not limit
      {-big, big, 1, 0, 0.4, 1, 0.1},    // the linear constraint, s = 1
      {-big, big, 0.5, 2, 2, 0.3, 0.3},  // equality constraint
  };
  for (const Case& c : cases) {
    Prepared p(1, 1);
    Optimizer& s = p.s;
    s.del0 = c.del0;
    s.xsc[1] = c.xsc1;
    s.low[1] = c.low1;
    s.up[1] = c.up1;
    s.kestrel_x[1] = c.low1 > -big ? c.low1 : 0;
    s.low[2] = c.low2;
    s.up[2] = c.up2;
    s.gres[1][1] = 1;
    s.kestrel_prepare();
    EXPECT_DOUBLE_EQ(s.del0, c.want) << c.low1 << " " << c.up1 << " " << c.low2;
  }
}

TEST(Driver, ScalesPointBoundsAndLinearConstraints) {
  Prepared p(2, 2);
  Optimizer& s = p.s;
  s.del0 = 1;
  s.xsc[1] = 2;
  s.xsc[2] = 0.5;
  s.kestrel_x[1] = 4;
  s.kestrel_x[2] = 1;
  s.low[1] = -2;
  s.up[1] = 1e20;
  s.low[2] = -1e20;
  s.up[2] = 3;
  s.low[3] = s.low[4] = 0;
  s.up[3] = s.up[4] = 1e20;
  s.gres[1][1] = 3;  // 3 x1 + 8 x2: scaled 6 y1 + 4 y2
  s.gres[2][1] = 8;
  s.gres[1][2] = 0.1;  // scaled norm below 1
  s.gres[2][2] = 0.2;
  s.nreset = 99;
  s.kestrel_prepare();
  EXPECT_EQ(s.nres, 4);
  EXPECT_EQ(s.xst[1], 4);
  EXPECT_EQ(s.xst[2], 1);
  EXPECT_EQ(s.kestrel_x[1], 2);
  EXPECT_EQ(s.kestrel_x[2], 2);
  EXPECT_EQ(s.llow[1], 1);
  EXPECT_EQ(s.lup[1], 0);
  EXPECT_EQ(s.llow[2], 0);
  EXPECT_EQ(s.lup[2], 1);
  EXPECT_EQ(s.ug[1], -1);
  EXPECT_EQ(s.og[2], 6);
  EXPECT_EQ(s.o8opti_yy[1], 2);
  EXPECT_EQ(s.o8opti_yy[2], 0.5);
  EXPECT_EQ(s.gres[1][1], 6);
  EXPECT_EQ(s.gres[2][1], 4);
  EXPECT_DOUBLE_EQ(s.gresn[1], std::sqrt(52.0));
  EXPECT_EQ(s.gresn[2], 1);
  EXPECT_EQ(s.val[1], 1);
  EXPECT_EQ(s.val[2], 1);
  EXPECT_EQ(s.val[0], 0);
  EXPECT_EQ(s.nreset, 2);
  EXPECT_EQ(s.corr, 0);
}

TEST(Driver, FatalChecks) {
  using Fn = std::function<void(Optimizer&)>;
  struct Case {
    const char* what;
    Fn size, init, setup;
    int status;
    const char* text;
  } cases[] = {
      {"zero scaling", nullptr, [](Optimizer& s) { s.xsc[2] = 0; }, nullptr, 1,
       "scaling variable 2 is zero\n"},
      {"taubnd", nullptr, nullptr, [](Optimizer& s) { s.taubnd = 0; }, 1,
       "taubnd le zero is not allowed "},
      {"negative taubnd", nullptr, nullptr, [](Optimizer& s) { s.taubnd = -1; }, 1,
       "taubnd le zero is not allowed "},
      {"xsc changed", nullptr, [](Optimizer& s) { s.xsc[1] = 2; },
       [](Optimizer& s) { s.xsc[1] = 3; }, 1, "setup has changed xsc, not allowed"},
      // One trial step cannot shorten a step: refused, not silently two.
      {"nstep 1", [](Optimizer& s) { s.nstep = 1; }, nullptr, nullptr, 1,
       "kestrel: nstep must be at least 2, not 1\n"},
      // Sizes that are negative or beyond the range of the arrays take the
      // allocation error of the first array they reach, never a crash.
      {"negative iterma", [](Optimizer& s) { s.iterma = -5; }, nullptr, nullptr, -1,
       "ERROR: d2_malloc: memory error: malloc failed"},
      {"negative n", [](Optimizer& s) { s.n = -3; }, nullptr, nullptr, -1,
       "ERROR: d1_malloc: memory error: malloc failed"},
      {"2*nstep*nres overflows", [](Optimizer& s) { s.nstep = 1 << 30; }, nullptr,
       nullptr, -1, "ERROR: i1_malloc: memory error: malloc failed"},
      {"nres overflows", [](Optimizer& s) { s.nlin = INT_MAX; }, nullptr, nullptr, -1,
       "ERROR: d1_malloc: memory error: malloc failed"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    State st;
    Box box;
    if (c.size) {
      auto sized = box.on_size;
      box.on_size = [sized, &c](Optimizer& s) {
        sized(s);
        c.size(s);
      };
    }
    box.init_extra = c.init;
    box.on_setup = c.setup;
    Stage stage;
    int status = 0;
    std::string text;
    try {
      st.s.kestrel_run(box, stage.fn());
    } catch (const FatalError& e) {
      status = e.status();
      text = e.text();
    }
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(st.err.text(), c.text) << c.what;
    EXPECT_EQ(stage.calls, 0);
    EXPECT_EQ(box.n_solchk, 0);
    // Nothing of the run is left behind.
    EXPECT_FALSE(st.s.kestrel_x.allocated());
    EXPECT_FALSE(st.s.accinf.allocated());
    EXPECT_EQ(st.s.prob, nullptr);
    EXPECT_EQ(st.s.meu, nullptr);
    EXPECT_EQ(st.s.prou, nullptr);
  }
}

// The largest iteration limit allocates the accounting table for the first
// iterations only; it grows as the iterations go.
TEST(Driver, LargestIterationLimitCostsNothingUpFront) {
  ScratchDir dir;
  State st;
  Box box;
  auto sized = box.on_size;
  box.on_size = [sized](Optimizer& s) {
    sized(s);
    s.iterma = INT_MAX;
  };
  Stage stage;
  int rows = 0;
  stage.body = [&](Optimizer& s) { rows = s.accinf.nrows(); };
  st.s.kestrel_run(box, stage.fn());
  EXPECT_EQ(stage.calls, 1);
  EXPECT_EQ(rows, 64);
}

TEST(Driver, ExceptionFromTheProblemReleasesTheRun) {
  ScratchDir dir;
  State st;
  Box box;
  box.on_solchk = [](Optimizer&) { throw std::runtime_error("solchk"); };
  Stage stage;
  EXPECT_THROW(st.s.kestrel_run(box, stage.fn()), std::runtime_error);
  EXPECT_EQ(stage.calls, 1);
  EXPECT_FALSE(st.s.kestrel_x.allocated());
  EXPECT_EQ(st.s.prob, nullptr);
  EXPECT_EQ(st.s.meu, nullptr);
  EXPECT_EQ(st.s.prou, nullptr);
  // The state is usable for the next run.
  Box again;
  st.s.kestrel_run(again, stage.fn());
  EXPECT_EQ(again.n_solchk, 1);
}

TEST(Driver, WholeRunInOrder) {
  ScratchDir dir;
  State st;
  Optimizer& s = st.s;
  Box box;
  box.name = "  my-prob.1 first";
  std::vector<std::string> order;
  // What user_init finds: the driver's defaults, also after a run that
  // changed them all.
  std::vector<std::string> seen;
  box.init_extra = [&](Optimizer& o) {
    order.push_back("init");
    seen.push_back(format("%g %d %d %d %d %g %g %g %d %g %d %d %d %d %d %d %g",
                          o.epsfcn, o.bloc, o.analyt, o.valid, o.difftype,
                          o.taubnd, o.xsc[1], o.epsdif, o.val[1], o.gresn[1],
                          o.ffuerr, o.silent, o.intakt, o.te0,
                          o.te1 + o.te2 + o.te3, o.cold, o.big));
  };
  box.on_setup = [&](Optimizer& o) {
    order.push_back("setup");
    EXPECT_EQ(o.qpstallmax, 3);
    EXPECT_EQ(o.nreset, 4);  // n = 2, clamped by start-up
    EXPECT_EQ(o.epsmac, std::ldexp(1.0, -52));
  };
  box.on_solchk = [&](Optimizer&) { order.push_back("solchk"); };
  Stage stage;
  stage.body = [&](Optimizer& o) {
    order.push_back("solve");
    EXPECT_TRUE(o.kestrel_x.allocated());
    // The corrected, scaled start point: x1 = 12 moved to the midpoint.
    EXPECT_EQ(o.kestrel_x[1], 5);
    EXPECT_EQ(o.kestrel_x[2], 1);
    o.itstep = 1;
    o.fx = 0.5;
  };
  s.kestrel_run(box, stage.fn());
  EXPECT_EQ(order,
            (std::vector<std::string>{"init", "setup", "solve", "solchk"}));
  EXPECT_EQ(box.n_size, 1);
  EXPECT_GE(s.runtim, 0.0f);
  EXPECT_FALSE(s.kestrel_x.allocated());
  EXPECT_EQ(s.prob, nullptr);
  EXPECT_EQ(s.meu, nullptr);
  EXPECT_EQ(s.prou, nullptr);
  EXPECT_EQ(st.err.text(), "");
  EXPECT_EQ(st.out.text(), "");

  const std::string mes = read_file("myxprobx.mes");
  const std::string pro = read_file("myxprobx.pro");
  // Message 13, then the banner of start-up.
  EXPECT_EQ(mes.find("step=0\nstartvalue corrected in order to fit bounds\n"),
            0u);
  EXPECT_NE(mes.find("kestrel"), std::string::npos);
  EXPECT_NE(mes.find("\n  my-prob.1 first\n"), std::string::npos);
  EXPECT_NE(pro.find("\n  my-prob.1 first\n"), std::string::npos);
  EXPECT_NE(pro.find("\nstartvalue\n  5.0000000e+00   1.0000000e+00 \n"),
            std::string::npos);
  EXPECT_NE(pro.find(" KT-conditions satisfied, no further correction computed\n"),
            std::string::npos);

  // A second run on the same state after a problem that changed every
  // default in user_init: the defaults are set again.
  Box changer;
  changer.name = "second";
  changer.init_extra = [&](Optimizer& o) {
    box.init_extra(o);
    o.epsfcn = 1e-10;
    o.bloc = 0;
    o.analyt = 0;
    o.difftype = 1;
    o.taubnd = 0.5;
    o.epsdif = 1e-5;
    o.silent = 1;
    o.intakt = 1;
    o.te0 = 0;
    o.te1 = o.te2 = o.te3 = 1;
    o.cold = 0;
    o.big = 1e10;
    o.nreset = 99;  // replaced by the driver
    o.gresn[1] = 9;
  };
  changer.on_setup = [](Optimizer& o) { EXPECT_EQ(o.nreset, 4); };
  s.kestrel_run(changer, stage.fn());
  Box third;
  third.init_extra = box.init_extra;
  s.kestrel_run(third, stage.fn());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "1e-16 0 1 0 3 1 1 1e-08 0 1 0 0 0 1 0 1 1e+20");
  EXPECT_EQ(seen[2], seen[0]);
}

TEST(Driver, SilentOpensNoFileAndWritesNothing) {
  ScratchDir dir;
  State st;
  Box box;
  box.init_extra = [](Optimizer& o) {
    o.silent = 1;
    o.intakt = 1;
    o.te2 = 1;
  };
  Stage stage;
  stage.code = -2;  // a failure would print the accounting table
  stage.body = [](Optimizer& o) {
    o.itstep = 1;
    o.o8msg(7);
    o.o8info(10);
  };
  st.s.kestrel_run(box, stage.fn());
  EXPECT_EQ(box.n_solchk, 1);
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_EQ(st.out.text(), "");
  EXPECT_EQ(st.err.text(), "");
  EXPECT_EQ(st.s.te1, 0);
}

TEST(Driver, GoesOnWithoutAFileThatCannotBeOpened) {
  ScratchDir dir;
  ASSERT_EQ(mkdir("blockedx.mes", 0700), 0);  // a directory in its way
  State st;
  Box box;
  box.name = "blocked";
  Stage stage;
  st.s.kestrel_run(box, stage.fn());
  EXPECT_EQ(st.err.text(),
            "kestrel: cannot open message file blockedx.mes, going on without "
            "it\n");
  EXPECT_EQ(box.n_solchk, 1);
  EXPECT_TRUE(file_exists("blockedx.pro"));
  EXPECT_NE(read_file("blockedx.pro").find(" termination reason:"),
            std::string::npos);
}

TEST(Driver, SolvesABoundAndLinearConstraintProblemEndToEnd) {
  // min (x1 - 2)^2 + (x2 - 1)^2, x1 <= 1, x1 + x2 >= 0: the solution (1, 1)
  // with multiplier 2 on the upper bound of x1.  With xsc[1] = 2 the
  // optimizer's own first variable ends at 0.5.
  for (double xsc1 : {1.0, 2.0}) {
    for (int silent : {0, 1}) {
      ScratchDir dir;
      State st;
      TestProblem p;
      p.on_size = [](Optimizer& s) {
        s.n = 2;
        s.nlin = 1;
        s.nonlin = 0;
        s.iterma = 50;
        s.nstep = 20;
      };
      p.on_init = [&](Optimizer& s) {
        std::snprintf(s.name, sizeof s.name, "e2e");
        s.silent = silent;
        s.kestrel_x[1] = -3;
        s.kestrel_x[2] = 4;
        s.low[1] = -10;
        s.up[1] = 1;
        s.low[2] = -1e20;
        s.up[2] = 1e20;
        s.low[3] = 0;
        s.up[3] = 1e20;
        s.gres[1][1] = 1;
        s.gres[2][1] = 1;
        s.xsc[1] = xsc1;
        s.te1 = 1;  // the accounting table in the final report
      };
      p.on_ef = [](Optimizer&, double* x, double* f) {
        *f = (x[1] - 2) * (x[1] - 2) + (x[2] - 1) * (x[2] - 1);
      };
      p.on_egradf = [](Optimizer&, double* x, double* g) {
        g[1] = 2 * (x[1] - 2);
        g[2] = 2 * (x[2] - 1);
      };
      // Trace files of an earlier run are replaced, not appended to.
      for (const char* f : {"e2exxxxx.mes", "e2exxxxx.pro"})
        if (std::FILE* old = std::fopen(f, "w")) {
          std::fputs("EARLIER RUN\n", old);
          std::fclose(old);
        }
      double x1 = 0, x2 = 0, u2 = 0;
      p.on_solchk = [&](Optimizer& s) {
        x1 = s.xsc[1] * s.kestrel_x[1];
        x2 = s.kestrel_x[2];
        u2 = s.u[2];
      };
      st.s.kestrel(p);
      EXPECT_GE(st.s.optite, 0) << "xsc1 " << xsc1;
      EXPECT_LE(st.s.optite, 7) << "xsc1 " << xsc1;
      EXPECT_NEAR(x1, 1, 1e-6);
      EXPECT_NEAR(x2, 1, 1e-6);
      EXPECT_NEAR(st.s.fx, 1, 1e-6);
      EXPECT_NEAR(u2, 2, 1e-4);
      EXPECT_EQ(p.n_solchk, 1);
      EXPECT_FALSE(st.s.kestrel_x.allocated());
      EXPECT_EQ(st.s.prob, nullptr);
      EXPECT_EQ(st.err.text(), "");
      EXPECT_EQ(dir.entries(),
                (std::vector<std::string>{"e2exxxxx.mes", "e2exxxxx.pro"}));
      const std::string mes = read_file("e2exxxxx.mes"), pro = read_file("e2exxxxx.pro");
      if (silent) {
        // A silent run leaves the files alone.
        EXPECT_EQ(mes, "EARLIER RUN\n");
        EXPECT_EQ(st.out.text(), "");
      } else {
        EXPECT_EQ(mes.find("EARLIER RUN"), std::string::npos);
        EXPECT_EQ(pro.find("EARLIER RUN"), std::string::npos);
        EXPECT_NE(pro.find("\n termination reason:\n KT"), std::string::npos);
        // A successful run with te1 set prints one accounting row per
        // iteration, the first and the last among them.
        int rows = 0;
        for (size_t at = pro.find("  fx= "); at != std::string::npos;
             at = pro.find("  fx= ", at + 1))
          ++rows;
        EXPECT_EQ(rows, st.s.itstep);
        EXPECT_NE(pro.find(format("%4i  fx= ", 1)), std::string::npos);
        EXPECT_NE(pro.find(format("%4i  fx= ", st.s.itstep)), std::string::npos);
      }
    }
  }
}
