# The cluster models, as the compiled model table (src/host/models/) defines
# them: their names, parameter counts, the variance parameter of every
# cluster and column, and the degeneracy test.  Nothing about a model is
# written again in R.

# The model table: a data frame with one row per model (name, description,
# spherical).
model_table <- function() {
  t <- .Call(rivulet_models_c)
  data.frame(name = t$name, description = t$description, spherical = t$spherical,
             stringsAsFactors = FALSE)
}

model_names <- function() .Call(rivulet_models_c)$name

# list(df, nvar, param, spherical) of a model for k clusters and p columns:
# param is the k x p matrix of the variance parameter (index from 1) of each
# cluster and column.
model_info <- function(model, k, p) .Call(rivulet_model_info_c, model, as.integer(k),
                                          as.integer(p))

# The variance parameters of a fit as the engine takes them (for the
# spherical models of one per cluster, sigma2).
fit_variances <- function(object) {
  if (is.null(object$variance)) object$sigma2 else object$variance
}

# Degeneracy flags of the clusters of a fit on the fitted scale (0 sound, 1
# on the floor, 2 (near-)empty), from the model table's test.
degeneracy_flags <- function(model, membership, var, variance, p) {
  if (!is.double(var)) storage.mode(var) <- "double"
  .Call(rivulet_degeneracy_c, model, membership, var, as.double(variance), as.integer(p))
}
