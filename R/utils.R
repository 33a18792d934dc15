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

# At most m evenly spaced indices of 1..n (all of them when n <= m), the
# first and the last among them.
even_rows <- function(n, m) {
  if (n <= m) seq_len(n) else unique(round(seq(1, n, length.out = m)))
}

# The membership of every row in its own cluster (m: n x k memberships,
# cluster: the cluster of every row).
own_membership <- function(m, cluster)
  m[seq_along(cluster) + (cluster - 1) * nrow(m)]
