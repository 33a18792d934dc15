# The fitting engine behind rivulet(), predict() and rivulet_select().
#
# fit_engine(x, var, k, centers, sigma2, mixweight, tol, del0, rule, maxit,
#            progress, threads)
#   x          n x p double matrix; an element whose measurement variance is
#              Inf is missing (its value is not used and may be NA).
#   var        one non-negative number for every element, or an n x p double
#              matrix of non-negative values, Inf for a missing element.
#   k          number of clusters; centers k x p; sigma2 length k (start
#              values); mixweight length k or NULL (equal weights).
#   tol, del0  relative tolerance of the stopping rule; the optimizer's del0.
#   rule       "loglik" or "objective" (see ?rivulet).
#   maxit      largest number of passes.
#   progress   NULL or function(pass, loglik) called after every pass.
#   threads    number of threads.
# Returns list(cluster, centers, sigma2, membership, mixweight, score, loglik,
#              loglik_trace, passes, converged).
fit_engine <- function(x, var, k, centers, sigma2, mixweight = NULL, tol, del0,
                       rule = "loglik", maxit, progress = NULL, threads = 1L) {
  if (length(var) == 1L) var <- matrix(as.double(var), nrow(x), ncol(x))
  r <- .Call(rivulet_fit_c, x, var, as.integer(k), centers, sigma2, tol, del0,
             as.integer(if (rule == "loglik") 1L else 0L), as.integer(maxit),
             FALSE)
  r$mixweight <- colMeans(r$membership)
  r
}
