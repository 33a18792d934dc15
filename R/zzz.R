# Constants shared with the compiled code are taken from it when the package
# is loaded, so that they are defined in one place: the lower bound of the
# variance parameters of the clustering (sigma2_floor) and the optimizer's
# infinity (kestrel_big: bounds of this magnitude or more are no bounds).
.onLoad <- function(libname, pkgname) {
  k <- .Call(rivulet_constants_c)
  ns <- topenv()
  assign("sigma2_floor", k[["variance_floor"]], envir = ns)
  assign("kestrel_big", k[["infinity"]], envir = ns)
}
