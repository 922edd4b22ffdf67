#pragma once
// Places a test program needs at run time. Each test program links a small
// generated source that defines the ones it uses (corvane_test_path in
// cmake/Module.cmake): the test sources themselves name no checkout's path,
// so they compile alike in every checkout and share compiled objects through
// the compiler cache.

namespace corvane::testing {

// The module's testdata/ folder (every module's test program).
extern const char* const kTestdataDir;
// The stand-in core program (core, measurement and stand-in core tests).
extern const char* const kStandinCorePath;
// The store_writer helper program (store tests).
extern const char* const kStoreWriterPath;
// The service program itself (service tests).
extern const char* const kServicePath;
// The service program for the service-manager stand-in (service tests).
extern const char* const kTestServicePath;
// The builder's test rule sets, src/config/testdata/rule-set (service
// gate tests and the schema check's configuration dump).
extern const char* const kRuleSetDir;
// The test country databases written at build time (geo tests).
extern const char* const kGeoTestDbDir;
// The second program of the single-instance tests (shell tests).
extern const char* const kInstanceHelperPath;
// The headless host program (its end-to-end tests).
extern const char* const kHeadlessPath;
// The public-suffix list of Debian's publicsuffix package (its tests).
extern const char* const kSuffixListPath;
// The checkout's src/ and data/i18n/ folders (translation tests).
extern const char* const kSourceTree;
extern const char* const kI18nDataDir;

}  // namespace corvane::testing
