// Owning array types of the optimizer state.
//
// The state's arrays are one-based in use (element 0 exists and holds what the
// owning procedure says, e.g. the count of a list).  A Vec<T> is one block of
// elements; a Mat<T> is an array of row pointers, each to its own block, so
// m[i][j] is row i, column j and m converts to T** for the kernels.  Both are
// empty (null) until allocated by the allocation family and released by it.
#ifndef RIVULET_ARRAYS_H
#define RIVULET_ARRAYS_H

#include <climits>
#include <vector>

namespace rivulet {

// Element counts are computed in 64 bits, so that the size expressions of
// large dimensions cannot overflow before they are checked; a count that is
// negative or above max_count (the arrays index with int) is refused by the
// allocation family.
using Count = long long;
constexpr Count max_count = INT_MAX;

template <class T>
class Vec {
 public:
  Vec() = default;
  // Allocates count elements, all value-initialised (zero).  Throws
  // std::bad_alloc when the memory cannot be had.
  void allocate(Count count) {
    std::vector<T> fresh(static_cast<size_t>(count > 0 ? count : 0), T());
    v_.swap(fresh);
    allocated_ = true;
  }
  void release() {
    std::vector<T>().swap(v_);
    allocated_ = false;
  }
  bool allocated() const { return allocated_; }
  int size() const { return static_cast<int>(v_.size()); }

  T& operator[](int i) { return v_[static_cast<size_t>(i)]; }
  const T& operator[](int i) const { return v_[static_cast<size_t>(i)]; }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  operator T*() { return v_.data(); }
  operator const T*() const { return v_.data(); }

 private:
  std::vector<T> v_;
  bool allocated_ = false;
};

template <class T>
class Mat {
 public:
  Mat() = default;
  Mat(const Mat&) = delete;
  Mat& operator=(const Mat&) = delete;
  // Allocates rows x cols elements, zero-filled: a row-pointer array and one
  // block of cols elements for every row, so that running past the end of a
  // row is an overrun of that row's block and not a silent write into the
  // next row.
  void allocate(Count rows, Count cols) {
    size_t r = static_cast<size_t>(rows > 0 ? rows : 0);
    size_t c = static_cast<size_t>(cols > 0 ? cols : 0);
    std::vector<std::vector<T>> fresh(r);
    for (size_t i = 0; i < r; ++i) fresh[i].assign(c, T());
    std::vector<T*> ptrs(r, nullptr);
    for (size_t i = 0; i < r; ++i) ptrs[i] = fresh[i].data();
    store_.swap(fresh);
    rows_.swap(ptrs);
    nrows_ = static_cast<int>(r);
    ncols_ = static_cast<int>(c);
    allocated_ = true;
  }
  // Grows the array to rows rows (no change when it has as many already);
  // the new rows are zero-filled, the existing ones keep their contents.
  // Throws std::bad_alloc when the memory cannot be had.
  void grow_rows(Count rows) {
    if (rows <= nrows_) return;
    const size_t c = static_cast<size_t>(ncols_);
    const size_t r = static_cast<size_t>(rows);
    std::vector<std::vector<T>> fresh(r);
    for (size_t i = 0; i < static_cast<size_t>(nrows_); ++i) fresh[i].swap(store_[i]);
    for (size_t i = static_cast<size_t>(nrows_); i < r; ++i) fresh[i].assign(c, T());
    std::vector<T*> ptrs(r, nullptr);
    for (size_t i = 0; i < r; ++i) ptrs[i] = fresh[i].data();
    store_.swap(fresh);
    rows_.swap(ptrs);
    nrows_ = static_cast<int>(r);
  }
  void release() {
    std::vector<std::vector<T>>().swap(store_);
    std::vector<T*>().swap(rows_);
    nrows_ = ncols_ = 0;
    allocated_ = false;
  }
  bool allocated() const { return allocated_; }
  int nrows() const { return nrows_; }
  int ncols() const { return ncols_; }

  T* operator[](int i) { return rows_[static_cast<size_t>(i)]; }
  const T* operator[](int i) const { return rows_[static_cast<size_t>(i)]; }
  T** rows() { return rows_.data(); }
  operator T**() { return rows_.data(); }

 private:
  std::vector<std::vector<T>> store_;
  std::vector<T*> rows_;
  int nrows_ = 0;
  int ncols_ = 0;
  bool allocated_ = false;
};

using DVec = Vec<double>;
using IVec = Vec<int>;
using LVec = Vec<int>;  // flags: ints holding 0 or 1
using DMat = Mat<double>;
using IMat = Mat<int>;
using LMat = Mat<int>;

}  // namespace rivulet

#endif
