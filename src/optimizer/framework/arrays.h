// Owning array types of the optimizer state.
//
// The state's arrays are one-based in use (element 0 exists and holds what the
// owning procedure says, e.g. the count of a list).  A Vec<T> is one block of
// elements; a Mat<T> is an array of row pointers into its elements (one
// block, or one block per row under AddressSanitizer, see below), so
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

// Storage of a Mat.  An ordinary build keeps all rows in one block (one
// allocation per matrix, which is most of the fixed cost of a small run).
// A build under AddressSanitizer gives every row a block of its own, so that
// running past the end of a row is an overrun the sanitizer reports and not
// a silent write into the next row.
#if defined(__SANITIZE_ADDRESS__)
#define RIVULET_ROW_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RIVULET_ROW_BLOCKS 1
#endif
#endif

template <class T>
class Mat {
 public:
  Mat() = default;
  Mat(const Mat&) = delete;
  Mat& operator=(const Mat&) = delete;
  // Allocates rows x cols elements, zero-filled, and the row pointers.
  void allocate(Count rows, Count cols) {
    const size_t r = static_cast<size_t>(rows > 0 ? rows : 0);
    const size_t c = static_cast<size_t>(cols > 0 ? cols : 0);
    Storage fresh;
    fresh.resize(r, c);
    std::vector<T*> ptrs(r, nullptr);
    fresh.point(ptrs, c);
    store_.swap(fresh);
    rows_.swap(ptrs);
    nrows_ = static_cast<int>(r);
    ncols_ = static_cast<int>(c);
    allocated_ = true;
  }
  // Grows the array to rows rows (no change when it has as many already);
  // the new rows are zero-filled, the existing ones keep their contents.
  // Row pointers taken before may no longer be valid.  Throws
  // std::bad_alloc when the memory cannot be had.
  void grow_rows(Count rows) {
    if (rows <= nrows_) return;
    const size_t c = static_cast<size_t>(ncols_);
    const size_t r = static_cast<size_t>(rows);
    Storage fresh;
    fresh.resize(r, c);
    fresh.take_rows(store_, static_cast<size_t>(nrows_), c);
    std::vector<T*> ptrs(r, nullptr);
    fresh.point(ptrs, c);
    store_.swap(fresh);
    rows_.swap(ptrs);
    nrows_ = static_cast<int>(r);
  }
  void release() {
    Storage().swap(store_);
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
#if defined(RIVULET_ROW_BLOCKS)
  struct Storage {
    std::vector<std::vector<T>> rows;
    void resize(size_t r, size_t c) {
      rows.resize(r);
      for (auto& row : rows) row.assign(c, T());
    }
    void point(std::vector<T*>& ptrs, size_t) {
      for (size_t i = 0; i < rows.size(); ++i) ptrs[i] = rows[i].data();
    }
    void take_rows(Storage& old, size_t r, size_t) {
      for (size_t i = 0; i < r; ++i) rows[i].swap(old.rows[i]);
    }
    void swap(Storage& o) { rows.swap(o.rows); }
  };
#else
  struct Storage {
    std::vector<T> block;
    void resize(size_t r, size_t c) { block.assign(r * c, T()); }
    void point(std::vector<T*>& ptrs, size_t c) {
      for (size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = block.data() + i * c;
    }
    void take_rows(Storage& old, size_t r, size_t c) {
      for (size_t k = 0; k < r * c; ++k) block[k] = old.block[k];
    }
    void swap(Storage& o) { block.swap(o.block); }
  };
#endif
  Storage store_;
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
