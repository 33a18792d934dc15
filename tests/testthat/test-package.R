test_that("the package loads and registers its native routines", {
  routines <- getDLLRegisteredRoutines("rivulet")$.Call
  expect_true("rivulet_c" %in% names(routines))
  expect_equal(routines[["rivulet_c"]]$numParameters, 7L)
  # Dynamic lookup is off: only registered routines can be reached.
  expect_false(getLoadedDLLs()[["rivulet"]][["dynamicLookup"]])
})
