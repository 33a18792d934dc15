// Work-array allocation and the fatal path.
#include <gtest/gtest.h>

#include <functional>

#include "optimizer/framework/kestrel_state.h"

using rivulet::FatalError;
using rivulet::Optimizer;
using rivulet::StringSink;

namespace {

// Checks how an optimizer's work arrays are sized from its dimensions, released, grown and
// estimated in bytes, and how a failed memory operation ends in a FatalError. The fixture here
// sets the dimensions, allocates at once and captures both output streams, so a test can compare
// array sizes, the thrown status and text, and what was printed. Tests of the error path alone use
// a bare Optimizer with nothing allocated. Arrays are mostly one-based, so expected sizes carry
// one extra element for index 0.
struct Sized {
  Optimizer s;
  StringSink out, err;
  Sized(int n, int nlin, int nonlin, int nstep, int iterma) {
    s.out_sink = &out;
    s.err_sink = &err;
    s.n = n;
    s.nlin = nlin;
    s.nonlin = nonlin;
    s.nstep = nstep;
    s.iterma = iterma;
    s.ndualm = 2 * n + nlin + nonlin;
    s.mdualm = 2 * (n + nlin + nonlin);
    // Must come last, since the array sizes depend on the dimensions set above. For n = 3, nlin =
    // 1, nonlin = 2 the derived values are ndualm = 9 and mdualm = 12.
    s.global_mem_malloc();
  }
};

}  // namespace

TEST(WorkArrays, SizesFollowTheDimensions) {
  // n = 3, one linear and two nonlinear constraints: nres = 6, m = 3.
  Sized z(3, 1, 2, 20, 7);
  Optimizer& s = z.s;
  // Wanted sizes are written out as numbers, not recomputed from the state, so a wrong dimension
  // in the state cannot hide itself. For example, violis needs 2 * nstep * nres + 1 = 241
  // elements.
  struct Row {
    const char* name;
    int got, want;
  } rows[] = {
      {"accinf rows", s.accinf.nrows(), 8},
      {"accinf cols", s.accinf.ncols(), 33},
      {"kestrel_x", s.kestrel_x.size(), 4},
      {"resmin", s.resmin.size(), 14},
      {"gres rows", s.gres.nrows(), 4},
      {"gres cols", s.gres.ncols(), 4},
      {"gresn", s.gresn.size(), 4},
      {"colno", s.colno.size(), 13},
      {"qr cols", s.qr.ncols(), 7},
      {"violis", s.violis.size(), 2 * 20 * 6 + 1},
      {"aalist", s.aalist.size(), 7},
      {"clist", s.clist.size(), 4},
      {"u", s.u.size(), 13},
      {"yu", s.yu.size(), 7},
      {"low", s.low.size(), 7},
      {"fud rows", s.fud.nrows(), 4},
      {"fud cols", s.fud.ncols(), 7},
      {"qpjmat", s.qpjmat.nrows(), 2 * 3 + 3 + 1},
      {"qpdual", s.qpdual.size(), 13},
      {"o8bfgs_gtdx", s.o8bfgs_gtdx.size(), 7},
      {"o8unim_step", s.o8unim_step.size(), 21},
      {"o8elim_rhsscal", s.o8elim_rhsscal.size(), 5},
      {"o8qpdu_eqlist", s.o8qpdu_eqlist.size(), 7},
      {"o8qpdu_mult", s.o8qpdu_mult.size(), 7},
      {"escongrad_fhelp6", s.escongrad_fhelp6.size(), 4},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
  // Zero-filled.
  for (int i = 0; i <= 7; ++i)
    for (int j = 0; j <= 32; ++j) ASSERT_EQ(s.accinf[i][j], 0.0);
  s.global_mem_free();
  EXPECT_FALSE(s.kestrel_x.allocated());
  EXPECT_FALSE(s.accinf.allocated());
}

TEST(WorkArrays, RowsOfATwoDimensionalArrayDoNotShareElements) {
  // Non-square shapes, so that a row pointer built with the row count in
  // place of the column count would make rows overlap.
  Sized z(3, 1, 2, 20, 7);
  Optimizer& s = z.s;
  rivulet::DMat* mats[] = {&s.accinf, &s.gres, &s.qr, &s.fud, &s.fugrad};
  // All matrices are filled before any is read back; checking each element right after its write
  // would miss a later row overwriting it. The values stay distinct within a matrix because no
  // column index reaches 1000.
  for (rivulet::DMat* m : mats)
    for (int i = 0; i < m->nrows(); ++i)
      for (int j = 0; j < m->ncols(); ++j) (*m)[i][j] = 1000.0 * i + j;
  for (rivulet::DMat* m : mats)
    for (int i = 0; i < m->nrows(); ++i)
      for (int j = 0; j < m->ncols(); ++j)
        ASSERT_EQ((*m)[i][j], 1000.0 * i + j) << i << "," << j;
}

TEST(WorkArrays, NoGeneralConstraintsStillGivesIndexZero) {
  Sized z(3, 0, 0, 20, 4);
  // With bounds only, nres = 3, so the size is 2 * 20 * 3 + 1 = 121.
  EXPECT_EQ(z.s.violis.size(), 121);
  EXPECT_EQ(z.s.gresn.size(), 1);
  EXPECT_EQ(z.s.clist.size(), 1);
  EXPECT_EQ(z.s.cres.size(), 1);
  EXPECT_EQ(z.s.gres.ncols(), 1);
}

TEST(FatalPath, FreeingAMissingArrayIsFatalWithStatusMinusOne) {
  Sized z(2, 0, 0, 20, 4);
  z.s.global_mem_free();
  try {
    // The first call released everything, so this one stops at the first array it tries to free, a
    // two-dimensional one as the d2_free text shows.
    z.s.global_mem_free();
    FAIL() << "no FatalError";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.status(), -1);
    EXPECT_EQ(e.text(), "ERROR: d2_free: memory error: pointer is null");
    EXPECT_EQ(z.err.text(), e.text());
    EXPECT_EQ(e.text().size(), 45u);
  }
  EXPECT_TRUE(z.out.text().empty());
}

TEST(FatalPath, EveryFreeOfAMissingArrayNamesItsProcedure) {
  Optimizer s;
  StringSink err;
  s.err_sink = &err;
  rivulet::IVec iv;
  rivulet::IMat im;
  rivulet::DVec dv;
  rivulet::DMat dm;
  rivulet::LVec lv;
  rivulet::LMat lm;
  struct Case {
    const char* want;
    std::function<void()> call;
  } cases[] = {
      {"ERROR: i1_free: memory error: pointer is null", [&] { s.i1_free(iv); }},
      {"ERROR: i2_free: memory error: pointer is null", [&] { s.i2_free(im, 2); }},
      {"ERROR: d1_free: memory error: pointer is null", [&] { s.d1_free(dv); }},
      {"ERROR: d2_free: memory error: pointer is null", [&] { s.d2_free(dm, 2); }},
      {"ERROR: l1_free: memory error: pointer is null", [&] { s.l1_free(lv); }},
      {"ERROR: l2_free: memory error: pointer is null", [&] { s.l2_free(lm, 2); }},
  };
  for (const Case& c : cases) {
    // The sink accumulates text, so without clearing it the second case would compare against two
    // messages.
    err.clear();
    try {
      c.call();
      // Unlike FAIL, this does not leave the test, so the remaining procedures are still tried.
      ADD_FAILURE() << "no FatalError for " << c.want;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.status(), -1);
      EXPECT_EQ(e.text(), c.want);
      EXPECT_EQ(err.text(), c.want);
    }
  }
}

TEST(FatalPath, FormattedTextReachesTheErrorSinkOnce) {
  Optimizer s;
  StringSink err;
  s.err_sink = &err;
  try {
    s.fatal(1, "scaling variable %i is zero\n", 3);
  } catch (const FatalError& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_STREQ(e.what(), "scaling variable 3 is zero\n");
  }
  // Comparing the whole sink, not searching it, is what catches a message written twice.
  EXPECT_EQ(err.text(), "scaling variable 3 is zero\n");
}

TEST(FatalPath, TwoOptimizersAreIndependent) {
  Sized one(2, 0, 0, 20, 4), other(5, 1, 0, 10, 9);
  one.s.kestrel_x[1] = 42.0;
  EXPECT_EQ(other.s.kestrel_x[1], 0.0);
  // The row count is iterma + 1: 5 for a limit of 4, 10 for a limit of 9.
  EXPECT_EQ(one.s.accinf.nrows(), 5);
  EXPECT_EQ(other.s.accinf.nrows(), 10);
}

// The accounting table starts small and grows as the iterations go, keeping
// its rows and never beyond iterma + 1 rows.
TEST(WorkArrays, AccountingTableGrowsUpToTheIterationLimit) {
  Sized z(2, 0, 0, 20, 1000);
  Optimizer& s = z.s;
  EXPECT_EQ(s.accinf.nrows(), 64);
  // Marks each row in its last column, so a growth that dropped rows or cut them short would show.
  for (int i = 0; i < 64; ++i) s.accinf[i][32] = i;
  s.accinf_reserve(63);
  EXPECT_EQ(s.accinf.nrows(), 64);
  // The argument is a row index, not a count: 63 still fits in 64 rows, while 64 forces a doubling
  // to 128.
  s.accinf_reserve(64);
  EXPECT_EQ(s.accinf.nrows(), 128);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(s.accinf[i][32], i);
  for (int j = 0; j <= 32; ++j) ASSERT_EQ(s.accinf[127][j], 0.0);
  // Doubling 128 would not reach row 900, so the table takes exactly the 901 rows needed.
  s.accinf_reserve(900);
  EXPECT_EQ(s.accinf.nrows(), 901);
  // Here doubling would give 1802 rows; the cap of iterma + 1 = 1001 applies instead.
  s.accinf_reserve(1000);
  EXPECT_EQ(s.accinf.nrows(), 1001);
  EXPECT_THROW(s.accinf_reserve(1001), FatalError);
  EXPECT_EQ(z.err.text(), "ERROR: d2_malloc: memory error: malloc failed");
}

// The estimate walks the same table as the allocation: for small sizes it
// is the bytes of the arrays' elements and row pointers; for n = 20000 the
// two QP matrices of order 40001 take 25.6 GB, the factor a and the QR
// table of order 20001 another 6.4 GB.
TEST(WorkArrays, MemoryEstimate) {
  // The iteration limit comes before nstep here, the reverse of the order in Sized.
  const double small = Optimizer::memory_bytes(3, 1, 2, 7, 20);
  // The accounting table alone has 8 rows of 33 doubles, 2112 bytes, so the total must exceed
  // that.
  EXPECT_GT(small, 8.0 * 33 * 8);
  EXPECT_LT(small, 1e5);
  // Limits 7 and 63 give 8 and 64 rows; the 56 extra rows each cost 33 doubles and one row
  // pointer. Exact comparison works because these byte counts are whole numbers a double holds
  // exactly.
  EXPECT_EQ(Optimizer::memory_bytes(3, 1, 2, 7, 20), Optimizer::memory_bytes(3, 1, 2, 63, 20) -
                                                          56 * (33 * 8.0 + sizeof(double*)));
  // A larger iteration limit costs nothing up front.
  EXPECT_EQ(Optimizer::memory_bytes(3, 1, 2, 1000000, 20), Optimizer::memory_bytes(3, 1, 2, 63, 20));
  const double big = Optimizer::memory_bytes(20000, 0, 0, 4000, 20);
  // Only the four dense matrices are counted; the 0.1 percent allowed below, about 32 MB, covers
  // the remaining arrays and row pointers.
  const double dense = 2 * 40001.0 * 40001.0 * 8 + 2 * 20001.0 * 20001.0 * 8;
  EXPECT_GT(big, dense);
  EXPECT_LT(big, 1.001 * dense);
}
