# Internal helpers.

# Adjusted Rand index of two partitions (Hubert and Arabie's correction for
# chance): 1 for identical partitions up to the labels, about 0 for
# independent ones.
ari <- function(a, b) {
  if (length(a) != length(b)) stop("the two partitions differ in length")
  tab <- table(a, b)
  pairs <- function(m) sum(m * (m - 1) / 2)
  sum_ij <- pairs(tab)
  sum_a <- pairs(rowSums(tab))
  sum_b <- pairs(colSums(tab))
  total <- pairs(length(a))
  expected <- sum_a * sum_b / total
  top <- (sum_a + sum_b) / 2
  if (top == expected) return(if (sum_ij == expected) 1 else 0)
  (sum_ij - expected) / (top - expected)
}

# x with every element marked in miss (by default its NAs) replaced by the
# mean of the other values of its column (0 for a column without any).
fill_column_means <- function(x, miss = is.na(x)) {
  if (!any(miss)) return(x)
  cm <- colSums(replace(x, miss, 0)) / colSums(!miss)
  cm[!is.finite(cm)] <- 0
  x[miss] <- cm[col(x)[miss]]
  x
}
