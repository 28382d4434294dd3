library(testthat)
library(Tarnvel)

test_check("Tarnvel")
