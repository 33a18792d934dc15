// Numbered messages, trace blocks and matrix printing: whole texts.
#include <string>

#include "framework_fixture.h"

using fwtest::Optimizer;
using fwtest::State;
using statetest::contents;

namespace {

// A state of n = 2 variables and one linear constraint with both files open
// on scratch streams.
struct Traced : State {
  // Two variables and one linear constraint give six sides. Sides 1 to 4 belong to the bounds and
  // 5 and 6 to the constraint, so the expected texts print six multipliers and six weights.
  Traced() {
    size(2, 1, 0);
    s.meu = std::tmpfile();
    s.prou = std::tmpfile();
    // The o8info tests rely on this switch: with te2 at 0 neither the trace file nor the console
    // receives a block. o8msg does not depend on it, as the degeneracy test shows by leaving it
    // alone.
    s.te2 = 1;
  }
  std::string mes() { return contents(s.meu); }
  std::string pro() { return contents(s.prou); }
};

}  // namespace

// Each row pins the complete text of one message. The step line has two spellings that must both
// be kept: codes 22 to 26 and 29 print "step7", while the others with a step line print "step=7".
// Code 5 prints no step line at all, even though its row sets itstep to 3.
TEST(Messages, StepLineAndText) {
  struct Case {
    int code, itstep;
    const char* want;
  } cases[] = {
      {22, 7, "step7\nfunction evaluation returns err=true\n"},
      {24, 12,
       "step12\ncurrent point cannot be changed in current\n"
       "direction due to error-message from function\nevaluation\n"},
      {5, 3, "qpterm<0: no dir. of. desc., tauqp max\n"},
      {13, 0, "step=0\nstartvalue corrected in order to fit bounds\n"},
      {3, 2,
       "step=2\nrankdeficiency of grad's of active constr.!\n"
       " del= 5.000000000000000e-01\n"},
      {11, 4,
       "step=4\ndirect. deriv. positive! may be due to inaccurate\n"
       "gradients or extreme illconditioning\n"
       "dirder=  1.250000000000000e+00\n"},
      {6, 1, "step=1\nsecond order correction suppressed! \n"},
      {1, 1,
       "step=1\nrankdeficiency of grad's of active constr.!\n"
       "on the basis of delmin!\n"},
      {2, 1, "step=1\nrescaling of objective function scf= 2.500000000000000e-01\n"},
      {4, 1,
       "step=1\nrankdeficiency of grad's of active constr.!\n"
       " del= 5.000000000000000e-01\n"},
      {7, 1, "step=1\nretry next step with a=id \n"},
      {8, 1,
       "step=1\nsome constraint has gradient equal to zero \n"
       "resulting d may be no direction of descent\n"},
      {10, 1, "step=1\nQPsolver did not complete, try d anyway, may fail\n"},
      {17, 1,
       "step=1\ntry regularized SQP with increased weights\n"
       "no decrease of weights possible\nand incompatibility large\n"},
      {18, 1,
       "step=1\ntry regularized SQP with increased weights\n"
       "since no direction of descent has been obtained\n"},
      {20, 1, "step=1\ndual QP seemingly infeasible \ntheoretically impossible\n"},
      {21, 21, "step=21\nno update since o8bfgs_dg=0\n"},
      {23, 1, "step1\ncontraint evaluation returns err=true\n"},
      {25, 1,
       "step1\nreduce stepsize due to error-indicator set\n"
       "by users function evaluation\n"},
      {26, 1, "step1\ndual qp: no increase in primal objective: terminate\n"},
      {29, 1, "step1\ndual qp: step limit of one solve reached: terminate\n"},
      // Codes outside the table write nothing, not even a step line.
      {9, 1, ""},
      {27, 1, ""},
      {28, 1, ""},
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    // A fresh state for every row keeps the text of one message from running into the next
    // comparison.
    Traced t;
    t.s.itstep = c.itstep;
    // These values are set for every row, though only codes 3 and 4 print del, 11 prints dirder
    // and 2 prints scf. All three are exact binary fractions, so the sixteen printed digits carry
    // no rounding noise.
    t.s.del = 0.5;
    t.s.dirder = 1.25;
    t.s.scf = 0.25;
    t.s.o8msg(c.code);
    EXPECT_EQ(t.mes(), c.want) << "code " << c.code;
    // Messages belong to the message file alone. Text in the trace file or on the console would
    // mean that a message went to the wrong stream.
    EXPECT_EQ(t.pro(), "");
    EXPECT_EQ(t.out.text(), "");
  }
}

TEST(Messages, DegeneracyListsTheWorkingSetFifteenPerLine) {
  State t;
  t.size(8, 0, 0);  // room for 16 entries in qpdegset
  t.s.meu = std::tmpfile();
  t.s.itstep = 1;
  t.s.qpdegcon = 3;
  t.s.qpdegrii = 0.5;
  // One more than the fifteen numbers a line holds, so the last entry has to appear on a line of
  // its own and the break is tested.
  t.s.qpdegnact = 16;
  for (int i = 1; i <= 16; ++i) t.s.qpdegset[i] = i;
  t.s.qpdegviol = 2e-3;
  t.s.o8msg(19);
  EXPECT_EQ(contents(t.s.meu),
            "step=1\n"
            "degeneracy in dual QP\n"
            "restr. 3 to be added\n"
            "new rii= 5.000000000000000e-01\n"
            "length of current working set=16\n"
            "working set\n"
            "   1    2    3    4    5    6    7    8    9   10   11   12   13"
            "   14   15 \n"
            "  16 \n"
            "primal feasibility violation is= 2.000000000000000e-03\n");
}

TEST(Messages, SilentWritesNothing) {
  // Traced sets te2 and the test adds intakt, so both calls would otherwise produce text: code 13
  // in the message file, code 10 in the trace file and on the console. The empty results therefore
  // come from silent.
  Traced t;
  t.s.silent = 1;
  t.s.intakt = 1;
  t.s.o8msg(13);
  t.s.o8info(10);
  EXPECT_EQ(t.mes(), "");
  EXPECT_EQ(t.pro(), "");
  EXPECT_EQ(t.out.text(), "");
}

TEST(Trace, NothingWithoutTe2WhateverIntakt) {
  Traced t;
  t.s.te2 = 0;
  t.s.intakt = 1;
  // The range covers every block code used by the other trace tests, so a block that skips the te2
  // check shows up here, on the console as well because intakt is set.
  for (int code = 0; code <= 21; ++code) t.s.o8info(code);
  EXPECT_EQ(t.pro(), "");
  EXPECT_EQ(t.out.text(), "");
}

TEST(Trace, EndOfSearchWithAndWithoutViolatedSides) {
  const std::string head =
      "\n\n end unimin\n"
      "\n sig=  5.0000e-01  num. f-evaluations 3\n"
      " list of inactive hit constraints\n";
  {
    Traced t;
    t.s.intakt = 1;
    t.s.sig = 0.5;
    t.s.cfincr = 3;
    // Element 0 holds the count and the entries start at 1. A count of zero must print the word
    // "none" after the heading instead of an empty list.
    t.s.violis[0] = 0;
    t.s.o8info(10);
    EXPECT_EQ(t.pro(), head + "none\n");
    EXPECT_EQ(t.out.text(), head + "none\n");
  }
  {
    Traced t;
    t.s.sig = 0.5;
    t.s.cfincr = 3;
    // Thirteen entries fit on a line, so the fourteenth tests the wrap. The break follows the
    // thirteenth entry directly, and the last line gets its own newline.
    t.s.violis[0] = 14;
    for (int i = 1; i <= 14; ++i) t.s.violis[i] = i;
    t.s.o8info(10);
    EXPECT_EQ(t.pro(), head +
                           "   1     2     3     4     5     6     7     8     "
                           "9    10    11    12    13  \n"
                           "  14  \n");
    EXPECT_EQ(t.out.text(), "");  // intakt not set
  }
}

TEST(Trace, WorkingSetValuesDiagonalAndActiveGradients) {
  // Two active bounds (sides 1 and 4) and the lower side of the linear
  // constraint (side 5): two entries on the first line, the third on the
  // next; the constraint's gradient column, rows 0..n.
  Traced t;
  Optimizer& s = t.s;
  s.intakt = 1;
  s.te3 = 1;
  s.del = 0.1;
  s.b2n0 = 0.2;
  s.b2n = 0.3;
  s.gfn = 4;
  // Element 0 of aalist and of alist is the length of the list that follows. aalist holds side
  // numbers, whereas alist holds the numbers of active general constraints: constraint 1 has lower
  // side 2 * (2 + 1) - 1 = 5, the number printed in the gradient heading.
  s.aalist[0] = 3;
  s.aalist[1] = 1;
  s.aalist[2] = 4;
  s.aalist[3] = 5;
  s.alist[0] = 1;
  s.alist[1] = 1;
  s.res[1] = 0;
  s.res[4] = 1e-3;
  s.res[5] = -2.5e-2;
  // Only a general constraint shows its gradient norm. Side 5 prints 1.5 after its value, while
  // the bound sides 1 and 4 leave that field blank.
  s.gresn[1] = 1.5;
  // Three elements, as many as the working set has sides and one more than there are variables, so
  // a loop running to n would lose the last one.
  s.diag[1] = 1;
  s.diag[2] = 2;
  s.diag[3] = 3;
  // Row 0 of a gradient column is printed on a line by itself, before rows 1 to n.
  s.gres[0][1] = 1;
  s.gres[1][1] = 2;
  s.gres[2][1] = -3;
  s.o8info(2);
  const std::string want =
      "\n\n  del=  1.00000e-01  b2n0=  2.00000e-01   b2n=  3.00000e-01"
      "   gfn=  4.00000e+00\n"
      "\n\n values of restrictions\n "
      "(   1    0.0000e+00  )  (   4    1.0000e-03  )  \n "
      "(   5   -2.5000e-02    1.5000e+00)  \n "
      "\n\n   diag[r]=\n"
      "   1.0000e+00   2.0000e+00   3.0000e+00\n"
      "\n\n gradient of restriction nr.   5\n "
      "  1.0000e+00  \n   2.0000e+00   -3.0000e+00  \n ";
  EXPECT_EQ(t.pro(), want);
  EXPECT_EQ(t.out.text(), want);
}

TEST(Trace, IterationHeaderWithMatrixInTheFileOnly) {
  Traced t;
  Optimizer& s = t.s;
  s.intakt = 1;
  s.te3 = 1;
  s.phase = 0;
  s.itstep = 3;
  s.scf = 1;
  s.fxst = 2;
  s.fx = 1.5;
  s.kestrel_x[1] = 1;
  s.kestrel_x[2] = -2;
  // Swapped on purpose: an identity permutation would print the same text if the loop index were
  // written instead of the entry.
  s.perm[1] = 2;
  s.perm[2] = 1;
  // Only the upper triangle is filled. The expected second row starts with 0, so the array is
  // printed as stored and 0.5 is not mirrored below the diagonal.
  s.a[1][1] = 1;
  s.a[1][2] = 0.5;
  s.a[2][2] = 2;
  s.o8info(1);
  const std::string common =
      "\n\n\n" + std::string(80, '=') +
      "\n             3-th iteration step\n"
      "   scf=  1.0000e+00 psist=  0.0000e+00   psi=  0.0000e+00"
      "  upsi=  0.0000e+00\n"
      "  fxst=  2.0000e+00    fx=  1.5000e+00\n"
      "  kestrel_x=\n"
      "   1.0000e+00  -2.0000e+00\n"
      " valid permutation of kestrel_x\n\n"
      "  2   1 \n";
  const std::string matrix =
      "\n         quasi-Newton-matrix full update\n"
      "\nrow/column        1              2      \n"
      "      1     1.000000e+00   5.000000e-01 \n"
      "      2     0.000000e+00   2.000000e+00 \n";
  EXPECT_EQ(t.pro(), common + matrix);
  // Even with intakt set the console gets only the header part; the matrix goes to the file alone.
  EXPECT_EQ(t.out.text(), common);
}

// Column 27 of the accinf row for the current step selects the text, and columns 28 and 29 supply
// its numbers. They are labelled tk and xsik for kind 1, but rat and thet for kinds 2 and 3. Kind
// 1 is also the one whose console heading is shorter than the one in the file. The restart row
// sets both numbers to 7 to show that they are not printed, and the unknown kind 5 writes nothing.
TEST(Trace, UpdateKinds) {
  struct Case {
    double kind, c28, c29;
    const char* file;
    const char* console;
  } cases[] = {
      {0, 0, 0, "update suppressed\n", "update suppressed\n"},
      {1, 0.25, 0,
       "BFGS-update as in Pantoja and Mayne\n"
       "  tk  =   2.500000e-01\n xsik =   0.000000e+00\n",
       "BFGS-update\n"
       "  tk  =   2.500000e-01\n xsik =   0.000000e+00\n"},
      {2, 2, 1,
       "BFGS-update, no damping\n"
       "  rat =   2.000000e+00\n thet =   1.000000e+00\n",
       "BFGS-update, no damping\n"
       "  rat =   2.000000e+00\n thet =   1.000000e+00\n"},
      {3, 0.5, 0.8,
       "BFGS-update, damped gradient difference\n"
       "  rat =   5.000000e-01\n thet =   8.000000e-01\n",
       "BFGS-update, damped gradient difference\n"
       "  rat =   5.000000e-01\n thet =   8.000000e-01\n"},
      {-1, 7, 7, "restart with scaled unit matrix\n",
       "restart with scaled unit matrix\n"},
      {5, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    Traced t;
    t.s.intakt = 1;
    // Step 2 makes the block read row 2 of accinf, so an index fixed at the first row would fail.
    t.s.itstep = 2;
    t.s.accinf[2][27] = c.kind;
    t.s.accinf[2][28] = c.c28;
    t.s.accinf[2][29] = c.c29;
    t.s.o8info(14);
    EXPECT_EQ(t.pro(), c.file) << "kind " << c.kind;
    EXPECT_EQ(t.out.text(), c.console) << "kind " << c.kind;
  }
}

TEST(Trace, FullSqpExitDiffersOnConsoleOnlyInTheHeadingOfD) {
  Traced t;
  Optimizer& s = t.s;
  s.intakt = 1;
  s.itstep = 1;
  // Columns 30 to 32 of the row for the current step are the termination reason, the final tauqp
  // and the slack norm, printed in that order.
  s.accinf[1][30] = 1;
  s.accinf[1][31] = 10;
  s.accinf[1][32] = 0;
  s.phase = 1;
  s.scf0 = 1;
  s.d[1] = 0.5;
  s.d[2] = -0.25;
  // Multipliers are printed as pairs of index and value, four pairs to a line, so six of them fill
  // one line and put two on the next.
  for (int i = 1; i <= 6; ++i) s.u[i] = i;
  s.o8info(16);
  const std::string before =
      "exit from full SQP\n"
      "            termination reason    1e+00\n"
      "          final value of tauqp   1.000e+01\n"
      "      sum norm of slack vector   0.000e+00\n"
      "\n\n  phase=  1  scf0=  1.0000e+00\n";
  const std::string after =
      "   5.0000e-01  -2.5000e-01\n"
      "\n  multipliers: first estimate\n  u =\n"
      "    1   1.0000e+00    2   2.0000e+00    3   3.0000e+00    4   4.0000e+00\n"
      "    5   5.0000e+00    6   6.0000e+00\n";
  // The heading of d is indented by two spaces in the file and by one on the console. Sharing one
  // expected string for both would hide this.
  EXPECT_EQ(t.pro(), before + "\n\n  d = \n" + after);
  EXPECT_EQ(t.out.text(), before + "\n\n d = \n" + after);
}

TEST(Trace, SingularCaseGradientsInTheFileOnly) {
  Traced t;
  Optimizer& s = t.s;
  s.intakt = 1;
  s.te3 = 1;
  s.del = 0.25;
  // One weight for each of the six sides. Six is also the length of a full line, so scalres must
  // end after one line without an empty one following.
  for (int i = 1; i <= 6; ++i) s.w[i] = 1;
  s.aalist[0] = 1;
  s.aalist[1] = 5;
  s.alist[0] = 1;
  s.alist[1] = 1;
  s.gres[0][1] = -1;
  s.gres[1][1] = 1;
  s.gres[2][1] = 1;
  s.o8info(15);
  const std::string common =
      "\n\n\n singular case : full regularized SQP\n"
      "  del = 2.500000000000000e-01\n"
      "\n\n  scalres=\n"
      "   1.0000e+00   1.0000e+00   1.0000e+00   1.0000e+00   1.0000e+00"
      "   1.0000e+00\n";
  EXPECT_EQ(t.pro(), common +
                         "gradients of general constraints"
                         "\n\n gradient of restriction nr.   5\n "
                         " -1.0000e+00  \n   1.0000e+00    1.0000e+00  \n ");
  // The gradients stay out of the console text although intakt is set, unlike in the working set
  // block of code 2, where both outputs agree.
  EXPECT_EQ(t.out.text(), common);
}

TEST(MatrixPrint, SixColumnsInTwoBlocks) {
  Traced t;
  Optimizer& s = t.s;
  // A 1 x 6 matrix in the a array of a larger state.
  fwtest::State big;
  big.size(6, 0, 0);
  for (int j = 1; j <= 6; ++j) big.s.a[1][j] = j;
  // A negative entry in the last column checks the sign and also that the second block still
  // starts again at row 1 and reaches row 2.
  big.s.a[2][6] = -0.5;
  // A block holds four columns, so six columns split into 4 + 2. The title is written once, while
  // the column header is repeated for each block. The last argument 1 selects fixed notation with
  // seven decimals; 0 selects the exponent form.
  s.o8mdru_(big.s.a, 2, 6, "M", s.prou, 1);
  EXPECT_EQ(t.pro(),
            "\n" + std::string(39, ' ') + "M\n"
            "\nrow/column        1              2              3              4"
            "      \n"
            "      1        1.0000000      2.0000000      3.0000000      4.0000000 \n"
            "      2        0.0000000      0.0000000      0.0000000      0.0000000 \n"
            "\nrow/column        5              6      \n"
            "      1        5.0000000      6.0000000 \n"
            "      2        0.0000000     -0.5000000 \n");
  // The exponent form, and a file that is not open writes nothing.
  std::FILE* f = std::tmpfile();
  s.o8mdru_(big.s.a, 1, 1, "E", f, 0);
  EXPECT_EQ(contents(f), "\n" + std::string(39, ' ') +
                             "E\n\nrow/column        1      \n"
                             "      1     1.000000e+00 \n");
  std::fclose(f);
  // Nothing is left to compare here: the check is that a null stream is accepted and the call
  // returns.
  s.o8mdru_(big.s.a, 1, 1, "E", nullptr, 0);
}

TEST(Trace, ShortBlocksAndTheirConditions) {
  // Four variables, bounds only (eight sides): vectors of eight elements
  // break after the sixth.  Each block writes the same text to the file and,
  // with intakt, to the console.
  struct Case {
    const char* what;
    int code;
    // May be empty for blocks that need no data, which is why the loop tests it before calling.
    // The helper lambdas captured by reference are declared before the table in the same scope, so
    // they outlive it.
    std::function<void(Optimizer&)> set;
    std::string want;
    // Linear constraints added to the four variables, so that the working
    // set can hold five sides.
    int nlin = 0;
  };
  const std::string u_rows =
      "    1   1.0000e+00    3  -1.0000e+00    5   0.0000e+00    7   2.0000e+00\n"
      "    8   5.0000e-01\n";
  // Fills a working set of five sides, one more than a line of four pairs holds. The multipliers
  // are stored under their side number and not under their position in the list: side 7 gets 2, so
  // the text must show "7" next to 2.
  const auto active = [](Optimizer& s) {
    const int sides[] = {1, 3, 5, 7, 8};
    const double mult[] = {1, -1, 0, 2, 0.5};
    // The count is kept in two places, and the helper sets both so that they agree.
    s.nr = s.aalist[0] = 5;
    for (int k = 0; k < 5; ++k) {
      s.aalist[k + 1] = sides[k];
      s.u[sides[k]] = mult[k];
    }
  };
  const auto direction = [](Optimizer& s) {
    s.scf0 = 0.5;
    s.d[1] = 1;
    s.d[2] = -1;
    // Set for the phase 1 row too, where the expected text has no dd block. That row thus proves
    // that the correction is left out because of the phase and not for lack of data.
    s.dd[1] = 0.25;
  };
  const std::string phase_d =
      "  d =\n"
      "   1.0000e+00  -1.0000e+00   0.0000e+00   0.0000e+00\n";
  const Case cases[] = {
      {"first estimate", 3, active,
       "\n  multipliers: first estimate\n  u =\n" + u_rows, 1},
      {"second estimate", 4, active,
       "\n  multipliers: second estimate\n  u =\n" + u_rows, 1},
      {"multipliers in the restoration phase", 3,
       [&](Optimizer& s) {
         active(s);
         // The multipliers stay filled in, so the empty text results from the negative phase
         // alone.
         s.phase = -1;
       },
       "", 1},
      {"no multipliers", 4, [](Optimizer& s) { s.nr = 0; }, ""},
      {"condition numbers", 5,
       [](Optimizer& s) {
         s.accinf[1][13] = 2;
         s.accinf[1][14] = 0.25;
       },
       "  condition number of r     2.000000000000000e+00\n"
       "  condition number of a     2.500000000000000e-01\n"},
      {"condition number in the restoration phase", 5,
       [](Optimizer& s) {
         s.accinf[1][13] = 2;
         // A negative phase drops the line for a and keeps the one for r.
         s.phase = -1;
       },
       "  condition number of r     2.000000000000000e+00\n"},
      {"direction in phase 1", 7,
       [&](Optimizer& s) {
         direction(s);
         s.phase = 1;
       },
       "\n\n  phase=  1  scf0=  5.0000e-01\n" + phase_d},
      {"direction and correction in phase 2", 7,
       [&](Optimizer& s) {
         direction(s);
         s.phase = 2;
       },
       "\n\n  phase=  2  scf0=  5.0000e-01\n" + phase_d +
           "\n\n  dd=\n"
           "   2.5000e-01   0.0000e+00   0.0000e+00   0.0000e+00\n"},
      {"start of the search", 8,
       [](Optimizer& s) {
         // phi is not set but derived: scf * fx + psi = 2 * 1 + 0.5 = 2.5. In the same way tau0 =
         // 1 appears halved as 5.0000e-01.
         s.scf = 2;
         s.fx = 1;
         s.psi = 0.5;
         s.dirder = -1;
         s.tau0 = 1;
         s.dscal = 1;
         s.upsi = 0.25;
       },
       "\n\n start unimin\n\n"
       "    phi=  2.5000e+00   dphi= -1.0000e+00    psi=  5.0000e-01"
       " tau0/2=  5.0000e-01\n"
       "     fx=  1.0000e+00  dscal=  1.0000e+00    scf=  2.0000e+00"
       "   upsi=  2.5000e-01\n"},
      {"trial step", 9,
       [](Optimizer& s) {
         s.sig = 0.5;
         s.fx1 = 3;
         s.upsi1 = 1e-3;
       },
       "    sig=  5.0000e-01     fx=  3.0000e+00    psi=  0.0000e+00"
       "   upsi=  1.0000e-03\n"},
      {"eta", 11, nullptr, "additional increase of eta due to large clow\n"},
      {"scaling with weights", 12,
       [](Optimizer& s) {
         s.scf = 1;
         s.clow = 2;
         s.eta = 0.125;
         // Eight weights for eight sides, which break after the sixth and leave two on the second
         // line.
         for (int i = 1; i <= 8; ++i) s.w[i] = i;
       },
       "\n\n  current scaling,  scf =   1.0000e+00 clow =            2"
       " eta =   1.2500e-01\n"
       "\n\n  scalres=\n"
       "   1.0000e+00   2.0000e+00   3.0000e+00   4.0000e+00   5.0000e+00"
       "   6.0000e+00\n"
       "   7.0000e+00   8.0000e+00\n"},
      {"scaling without restrictions", 12,
       [](Optimizer& s) {
         s.scf = 1;
         s.clow = 2;
         s.eta = 0.125;
         // With no restrictions the scalres heading must vanish along with its numbers, while the
         // scaling line remains.
         s.nres = 0;
       },
       "\n\n  current scaling,  scf =   1.0000e+00 clow =            2"
       " eta =   1.2500e-01\n"},
      {"small directional derivative", 17,
       [](Optimizer& s) { s.dirder = -1e-3; },
       "small directional derivative -1.000000000000000e-03: finish\n"},
      {"small correction", 18, nullptr,
       "small correction from full regularized SQP,finish\n"},
      {"reset", 20, nullptr, "restart with scaled unit matrix\n"},
      {"not a trace block", 19, nullptr, ""},
  };
  for (const Case& c : cases) {
    State t;
    // Sized for each row, since rows with a working set of five sides ask for a linear constraint.
    // This is why the state is built by hand here instead of with Traced.
    t.size(4, c.nlin, 0);
    Optimizer& s = t.s;
    s.meu = std::tmpfile();
    s.prou = std::tmpfile();
    s.te2 = 1;
    s.intakt = 1;
    // The rows store their accinf values in row 1, so the step has to be 1 for the block to find
    // them.
    s.itstep = 1;
    // The default phase has to be set before the row's own function runs, because several rows
    // replace it with -1, 1 or 2.
    s.phase = 0;
    if (c.set) c.set(s);
    s.o8info(c.code);
    EXPECT_EQ(contents(s.prou), c.want) << c.what;
    EXPECT_EQ(t.out.text(), c.want) << c.what;
    // Trace blocks must leave the message file untouched, the counterpart of the check that
    // messages stay out of the trace file.
    EXPECT_EQ(contents(s.meu), "") << c.what;
  }
}
