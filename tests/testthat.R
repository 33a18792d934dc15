library(testthat)
library(rivulet)

test_check("rivulet")
