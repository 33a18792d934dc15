// The end of a run and the final report: whole texts of hand-made states.
#include <cmath>
#include <string>

#include "framework_fixture.h"

using fwtest::Optimizer;
using fwtest::read_file;
using fwtest::ScratchDir;
using fwtest::State;
using fwtest::TestProblem;

namespace {

// Parameters as start-up leaves them (written here by hand, so that the
// report is checked against known values).
void set_parameters(Optimizer& s) {
  s.epsx = 1e-5;
  // The report shows this as 1.490e-08, and the two below as 2.22e-16 and 1.98e-323, the latter a
  // subnormal number.
  s.sigsm = std::ldexp(1.0, -26);
  s.epsmac = std::ldexp(1.0, -52);
  s.tolmac = std::ldexp(1.0, -1072);
  s.del0 = 0.25;
  s.delmin = 2.5e-7;
  s.tau0 = 1;
  s.tau = 0.1;
  s.smalld = 0.1;
  s.smallw = 3.67e-11;
  s.rho = 1e-6;
  s.rho1 = 1e-10;
  s.scfmax = 1e4;
  s.c1d = 0.01;
  s.epsdif = 1e-8;
  s.nreset = 4;
  s.analyt = 1;
  s.taubnd = 1;
  s.epsfcn = 1e-16;
  s.difftype = 3;
}

// n = 2 with one linear constraint (nres = 3) after five iterations that
// ended with code 0.
struct Finished : State {
  ScratchDir dir;
  TestProblem problem;
  std::vector<double> u_seen;
  Finished() {
    size(2, 1, 0, 6);
    Optimizer& o = s;
    set_parameters(o);
    std::snprintf(o.name, sizeof o.name, "two vars");
    o.prob = &problem;
    // Copies u[1] to u[6] at the moment of the callback, so a test can tell whether u was scaled
    // before or after it. The lambda holds this, so a Finished must not be copied or moved.
    problem.on_solchk = [this](Optimizer& q) {
      u_seen.assign(q.u.data() + 1, q.u.data() + 7);
    };
    o.meu = std::fopen("run.mes", "w");
    o.prou = std::fopen("run.pro", "w");
    // With code 0 the last iteration does not count: itstep goes from 5 to 4 in the report, and
    // row 5 of accinf is ignored.
    o.optite = 0;
    o.itstep = 5;
    o.xst[1] = 1;
    o.xst[2] = 2;
    o.kestrel_x[1] = 0.5;
    o.kestrel_x[2] = -1.5;
    o.fx = 1.25;
    // Stored multipliers are divided by scf: -0.4 becomes -0.2 and 1.0 becomes 0.5. The -0.2 is
    // also the dual feasibility violation printed.
    o.scf = 2;
    o.u[3] = -0.4;  // lower side of variable 2
    o.u[5] = 1.0;   // lower side of the linear constraint
    o.low[1] = 0;
    o.up[1] = 10;
    o.low[2] = 0;
    o.up[2] = 1e20;
    o.low[3] = 1;
    o.up[3] = 1e20;
    // The sides alternate, odd index for lower and even for upper. These values are set by hand
    // and not recomputed by the report: x2 = -1.5 lies below its bound 0, yet row 3 prints the
    // stored 0.
    o.res[1] = 0.5;
    o.res[2] = 9.5;
    o.res[4] = 3;
    o.res[6] = 2;
    // Printed on the lower-side row of the constraint alone; bound rows and upper sides have no
    // norm column.
    o.gresn[1] = 1.25;
    o.cres[1] = 3;
    o.cgres[1] = 1;
    o.icf = 7;
    o.icgf = 4;
    o.gfn = 0.5;
    o.b2n = 1e-7;
    o.upsi = 0;
    o.runtim = 0.25f;
    // Updates: a restart, a full regular update, a modified one, a plain
    // BFGS update, and in row 5 (cut off by code 0) another full regular
    // update; one full QP step.
    o.accinf[1][27] = -1;
    o.accinf[2][27] = 1;
    o.accinf[3][27] = 1;
    o.accinf[3][29] = 0.5;
    o.accinf[3][10] = 1;
    o.accinf[4][27] = 2;
    o.accinf[5][27] = 1;
    // The gradient estimate comes from the last counted row, 4. The Hessian one is 0 there, so the
    // file report goes back to row 3 and finds 3.5, while the console prints the 0.
    o.accinf[4][13] = 12.5;
    o.accinf[3][14] = 3.5;  // row 4 has no Hessian estimate
    o.accinf[5][13] = 99;
    o.accinf[5][14] = 99;
  }
};

// Kept apart from the body and the rows because file and console share these three pieces here and
// differ only in the name, the table heading and the closing summary.
const char* const finished_header =
    "\n     n=         2    nlin=         1    nonlin=         0\n"
    "\n  epsx= 1.000e-05 sigsm= 1.490e-08\n"
    "\nstartvalue\n"
    "  1.0000000e+00   2.0000000e+00 \n"
    "\n  eps=  2.22e-16  tol= 1.98e-323 del0=  2.50e-01 delm=  2.50e-07"
    " tau0=  1.00e+00\n"
    "  tau=  1.00e-01   sd=  1.00e-01   sw=  3.67e-11  rho=  1.00e-06"
    " rho1=  1.00e-10\n"
    " scfm=  1.00e+04  c1d=  1.00e-02 epdi=  1.00e-08\n"
    "  nre=         4 anal=         1\n";

const char* const finished_body =
    "\n termination reason:\n"
    " KT-conditions satisfied, no further correction computed\n"
    " evaluations of f                            7\n"
    " evaluations of grad f                       4\n"
    " evaluations of constraints                  3\n"
    " evaluations of grads of constraints         1\n"
    " final scaling of objective           2.000000e+00\n"
    " norm of grad(f)                      5.000000e-01\n"
    " lagrangian violation                 1.000000e-07\n"
    " feasibility violation                0.000000e+00\n"
    " dual feasibility violation          -2.000000e-01\n"
    " optimizer runtime sec's              2.500000e-01\n"
    "\n\n optimal value of f =   1.25000000000000e+00\n"
    "\n optimal solution  kestrel_x =\n"
    "  5.00000000000000e-01 -1.50000000000000e+00\n";

const char* const finished_rows =
    "    1   5.0000000e-01    0.0000000e+00 \n"
    "    2   9.5000000e+00    0.0000000e+00 \n"
    "    3   0.0000000e+00   -2.0000000e-01 \n"
    "    4   3.0000000e+00    0.0000000e+00 \n"
    "    5   0.0000000e+00    5.0000000e-01    1.2500000e+00\n"
    "    6   2.0000000e+00    0.0000000e+00 \n"
    "\n evaluations of restrictions and their gradients\n"
    " (     3,     1)\n";

}  // namespace

TEST(FinalReport, CodeZeroAfterFiveIterations) {
  Finished f;
  // o8fin closes both files and clears the handles; the text is sure to be on disk only after
  // that, so the files are read last.
  f.s.o8fin();
  const std::string want =
      std::string(finished_header) + finished_body +
      "\n  multipliers are relativ to scf=1\n"
      "  nr.    constraint   multiplier        normgrad (or 1) \n" +
      finished_rows +
      "\n last estimate of condition of active gradients  1.250e+01\n"
      "\n last estimate of condition of approx. hessian   3.500e+00\n"
      "iterative steps total               4\n"
      "# of restarts                       1\n"
      "# of full regular updates           2\n"
      "# of updates                        3\n"
      "# of full regularized SQP-steps     1\n";
  EXPECT_EQ(f.s.prou, nullptr);
  EXPECT_EQ(f.s.meu, nullptr);
  EXPECT_EQ(read_file("run.pro"), want);
  // The message file gets no output from the report, and without intakt neither does the console.
  EXPECT_EQ(read_file("run.mes"), "");
  EXPECT_EQ(f.out.text(), "");
  EXPECT_EQ(f.s.itstep, 4);
  EXPECT_EQ(f.s.te1, 0);
  // solchk saw the multipliers already divided by scf.
  EXPECT_EQ(f.problem.n_solchk, 1);
  EXPECT_EQ(f.u_seen, (std::vector<double>{0, 0, -0.2, 0, 0.5, 0}));
}

TEST(FinalReport, ConsoleCopyWhenIntakt) {
  Finished f;
  // The console copy starts with the problem name, which the file leaves out, and words the table
  // heading and summary in its own way.
  f.s.intakt = 1;
  f.s.o8fin();
  const std::string want =
      std::string("two vars\n") + finished_header + finished_body +
      "\n  multipliers are relativ to scf=1\n"
      "  nr.    constraint     multiplier norm(grad) or 1 \n" +
      finished_rows +
      // The row's own values, without the search for a Hessian estimate.
      "\n last estimate of cond.nr. of active gradients   1.250e+01\n"
      "\n last estimate of cond.nr. of approx.  hessian   0.000e+00\n"
      "iterative steps total               4\n"
      "# of restarts                       1\n"
      "# of full regular updates           2\n"
      "# of updates                        3\n"
      "# of regularized full SQP-steps     1\n";
  EXPECT_EQ(f.out.text(), want);
  // The file holds the same report as without intakt.
  const std::string file = read_file("run.pro");
  EXPECT_NE(file.find("\n last estimate of condition of approx. hessian   3.500e+00\n"),
            std::string::npos);
  EXPECT_EQ(file.find("two vars"), std::string::npos);
}

// With difference gradients the header has its difference-step line, which
// the console copy words differently from the file.
TEST(FinalReport, ConsoleCopyOfTheDifferenceStepLine) {
  Finished f;
  f.s.intakt = 1;
  f.s.analyt = 0;
  f.s.o8fin();
  // Both texts are built from the same values, so only the literal wording tells them apart, and
  // each must be absent from the other output.
  const std::string console = rivulet::format("taubnd= %9.2e epsfcn= %9.2e difftype=%1i\n",
                                              f.s.taubnd, f.s.epsfcn, f.s.difftype);
  const std::string file = rivulet::format(" vbnd= %9.2e efcn= %9.2e diff=%1i\n", f.s.taubnd,
                                           f.s.epsfcn, f.s.difftype);
  EXPECT_NE(f.out.text().find(console), std::string::npos);
  EXPECT_EQ(f.out.text().find(file), std::string::npos);
  const std::string pro = read_file("run.pro");
  EXPECT_NE(pro.find(file), std::string::npos);
  EXPECT_EQ(pro.find(console), std::string::npos);
}

TEST(FinalReport, FailureOfABoundsOnlyRunPrintsTheAccountingTable) {
  // n = 1, bounds only, finite differences, restoration phase (scf = 0),
  // two iterations, the second through the full QP, ending with code -2.
  State st;
  ScratchDir dir;
  TestProblem problem;
  st.size(1, 0, 0, 3);
  Optimizer& s = st.s;
  set_parameters(s);
  s.analyt = 0;
  s.intakt = 0;
  s.prob = &problem;
  s.prou = std::fopen("run.pro", "w");
  s.optite = -2;
  // Code -2 keeps the count: itstep stays 2 and both rows are printed.
  s.itstep = 2;
  // Dividing by this scf would give infinities, so u must come back undivided: u[1] prints as 4
  // and u[2] = -1 gives the dual feasibility violation.
  s.scf = 0;
  s.xst[1] = 3;
  s.kestrel_x[1] = 1;
  s.fx = 0;
  s.low[1] = 0;
  s.up[1] = 1;
  s.u[1] = 4;  // left as it is: scf = 0
  s.u[2] = -1;
  s.res[1] = 1;
  s.upsi = 0.5;
  s.runtim = 0;
  double* r1 = s.accinf[1];
  // The position in the list is the accinf column, and column 0 is padding. Reading the table
  // below against it: column 2 is fx = 1.5, 8 is b2n = -1, 13 is c-r = 12.5, 23 is dir = -0.5.
  // Column 27 holds 2, yet the summary expects 0 updates, so that code alone is not counted.
  const double row1[33] = {0,    1,   1.5, 1, 0.25, 0.125, 0.01, 0.5, -1, 2,
                           -1,   0,   0,   12.5, 1, 0, 2.5, 0.75, 0, 1,
                           1,    1,   1,   -0.5, 1, 0, 0, 2, 1.5, 1,
                           0,    0,   0};
  for (int j = 0; j <= 32; ++j) r1[j] = row1[j];
  s.accinf[2][1] = 2;
  // This 1 marks the full QP step that the summary counts, and row 2 alone ends with the qpt line.
  // Row 1 has -1 here and gets neither. Columns not set are printed as 0.
  s.accinf[2][10] = 1;
  s.accinf[2][30] = 2;
  s.accinf[2][31] = 1e4;
  s.o8fin();
  // The two condition estimates differ in origin: 0.000e+00 is row 2's own value, while 1.000e+00
  // comes from column 14 of row 1 because row 2 has 0 there.
  const std::string want =
      "\n     n=         1    nlin=         0    nonlin=         0\n"
      "\n  epsx= 1.000e-05 sigsm= 1.490e-08\n"
      "\nstartvalue\n"
      "  3.0000000e+00 \n"
      "\n  eps=  2.22e-16  tol= 1.98e-323 del0=  2.50e-01 delm=  2.50e-07"
      " tau0=  1.00e+00\n"
      "  tau=  1.00e-01   sd=  1.00e-01   sw=  3.67e-11  rho=  1.00e-06"
      " rho1=  1.00e-10\n"
      " scfm=  1.00e+04  c1d=  1.00e-02 epdi=  1.00e-08\n"
      "  nre=         4 anal=         0\n"
      " vbnd=  1.00e+00 efcn=  1.00e-16 diff=3\n"
      "\n termination reason:\n"
      " stepsizeselection: no acceptable stepsize in [sigsm,sigla]\n"
      " evaluations of f                            0\n"
      " evaluations of grad f                       0\n"
      " evaluations of constraints                  0\n"
      " evaluations of grads of constraints         0\n"
      " final scaling of objective           0.000000e+00\n"
      " norm of grad(f)                      0.000000e+00\n"
      " lagrangian violation                 0.000000e+00\n"
      " feasibility violation                5.000000e-01\n"
      " dual feasibility violation          -1.000000e+00\n"
      " optimizer runtime sec's              0.000000e+00\n"
      "\n\n optimal value of f =   0.00000000000000e+00\n"
      "\n optimal solution  kestrel_x =\n"
      "  1.00000000000000e+00\n"
      "\n  multipliers are relativ to scf=1\n"
      "  nr.    constraint   multiplier        normgrad (or 1) \n"
      "    1   1.0000000e+00    4.0000000e+00 \n"
      "    2   0.0000000e+00   -1.0000000e+00 \n"
      "\n evaluations of restrictions and their gradients\n"
      "\n last estimate of condition of active gradients  0.000e+00\n"
      "\n last estimate of condition of approx. hessian   1.000e+00\n"
      "iterative steps total               2\n"
      "# of restarts                       0\n"
      "# of full regular updates           0\n"
      "# of updates                        0\n"
      "# of full regularized SQP-steps     1\n"
      "   1  fx=  1.500000e+00 scf=  1.000000e+00 psi=  2.500000e-01"
      " ups=  1.250000e-01\n"
      "     del=  1.000000e-02 b20=  5.000000e-01 b2n= -1.000000e+00"
      "  nr=    2\n"
      "      si=  -1            u-=  0.000000e+00 c-r=  1.250000e+01"
      " c-d=  1.000000e+00\n"
      "      xn=  2.500000e+00  dn=  7.500000e-01 pha=   0"
      "            cl=             1\n"
      "     skm=  1.000000e+00 sig=  1.000000e+00 cf+=    1"
      "          dir= -5.000000e-01\n"
      "     dsc=  1.000000e+00 cos=  0.000000e+00 vio=    0\n"
      "     upd=    2           tk=  1.500000e+00 xsi=  1.000000e+00\n"
      "   2  fx=  0.000000e+00 scf=  0.000000e+00 psi=  0.000000e+00"
      " ups=  0.000000e+00\n"
      "     del=  0.000000e+00 b20=  0.000000e+00 b2n=  0.000000e+00"
      "  nr=    0\n"
      "      si=   1            u-=  0.000000e+00 c-r=  0.000000e+00"
      " c-d=  0.000000e+00\n"
      "      xn=  0.000000e+00  dn=  0.000000e+00 pha=   0"
      "            cl=             0\n"
      "     skm=  0.000000e+00 sig=  0.000000e+00 cf+=    0"
      "          dir=  0.000000e+00\n"
      "     dsc=  0.000000e+00 cos=  0.000000e+00 vio=    0\n"
      "     upd=    0           tk=  0.000000e+00 xsi=  0.000000e+00\n"
      "     qpt=         2e+00 tqp=  1.000000e+04 sla=  0.000000e+00\n";
  EXPECT_EQ(read_file("run.pro"), want);
  EXPECT_EQ(s.te1, 1);
  EXPECT_EQ(s.itstep, 2);
  EXPECT_EQ(s.u[1], 4);
  EXPECT_EQ(problem.n_solchk, 1);
}

// The range ends are -10 and 8; 9 and -11 already fall to the undefined text. For 1e30 and NaN a
// conversion to int is undefined in C++, so the range has to be tested on the float, before
// converting. NaN is not below zero and leaves te1 at 0.
TEST(FinalReport, TerminationTexts) {
  // te1: whether the code counts as negative, which prints the accounting
  // table.
  struct Case {
    // A float whose fraction is dropped toward zero: -0.5 selects the text of code 0 and does not
    // count as negative, and 7.9 selects that of code 7.
    float optite;
    const char* text;
    int te1;
  } cases[] = {
      {-10, "constraint evaluation returns error with current point", 1},
      {-8, "QPsolver: working set singular in dual extended QP ", 1},
      {-0.5f, "KT-conditions satisfied, no further correction computed", 0},
      {2, "stepsizeselection: kestrel_x (almost) feasible, dir. deriv. very small", 0},
      {7.9f, "max(n,10) small differences in penalty function,terminate", 0},
      {8, "user required termination                                ", 0},
      {9, "variable optite undefined on exit", 0},
      {-11, "variable optite undefined on exit", 1},
      {-5e6f, "variable optite undefined on exit", 1},
      {-1e30f, "variable optite undefined on exit", 1},
      {1e30f, "variable optite undefined on exit", 0},
      {std::nanf(""), "variable optite undefined on exit", 0},
  };
  for (const Case& c : cases) {
    Finished f;
    f.s.optite = c.optite;
    f.s.o8fin();
    const std::string pro = read_file("run.pro");
    const std::string want =
        std::string("\n termination reason:\n ") + c.text + "\n";
    EXPECT_NE(pro.find(want), std::string::npos) << "optite " << c.optite;
    EXPECT_EQ(f.s.te1, c.te1) << "optite " << c.optite;
    // The upd= field occurs only in the accounting table, so it stands for the table's presence.
    EXPECT_EQ(pro.find("\n     upd=") != std::string::npos, c.te1 == 1)
        << "optite " << c.optite;
  }
}

TEST(FinalReport, SilentHandsBackTheSolutionAndWritesNothing) {
  Finished f;
  std::fclose(f.s.meu);
  std::fclose(f.s.prou);
  // The fixture's files are closed and removed first, so an entry found in the directory at the
  // end can only come from o8fin. The null handles keep the closed streams from being used again.
  f.s.meu = f.s.prou = nullptr;
  std::remove("run.mes");
  std::remove("run.pro");
  f.s.silent = 1;
  f.s.intakt = 1;
  f.s.optite = -3;  // a failure: te1 is still not touched
  f.s.o8fin();
  EXPECT_EQ(f.problem.n_solchk, 1);
  // Silence stops the output only: the multipliers are still divided and the solution check still
  // runs.
  EXPECT_EQ(f.u_seen, (std::vector<double>{0, 0, -0.2, 0, 0.5, 0}));
  EXPECT_EQ(f.s.te1, 0);
  EXPECT_EQ(f.s.itstep, 5);
  EXPECT_EQ(f.out.text(), "");
  EXPECT_TRUE(f.dir.entries().empty());
}

TEST(FinalReport, RunEndedBeforeItsFirstIteration) {
  // iterma = 0: the accounting table has row 0 only.
  State st;
  ScratchDir dir;
  TestProblem problem;
  st.size(1, 0, 0, 0);
  Optimizer& s = st.s;
  set_parameters(s);
  s.prob = &problem;
  s.prou = std::fopen("run.pro", "w");
  s.optite = -9;
  // There is no earlier row to search, so the backward look for a Hessian estimate must stop at
  // row 0 and report 0. Code -9 is negative, which still asks for the table.
  s.itstep = 0;
  s.o8fin();
  const std::string t = read_file("run.pro");
  EXPECT_NE(t.find("\n last estimate of condition of approx. hessian   0.000e+00\n"
                   "iterative steps total               0\n"),
            std::string::npos);
  EXPECT_EQ(s.te1, 1);
}
