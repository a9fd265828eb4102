add_test([=[Smoke.GzipRoundTrip]=]  /work/main/build/tests/smoke_test [==[--gtest_filter=Smoke.GzipRoundTrip]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Smoke.GzipRoundTrip]=]  PROPERTIES WORKING_DIRECTORY /work/main/build/tests SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==] TIMEOUT 600)
set(  smoke_test_TESTS Smoke.GzipRoundTrip)
