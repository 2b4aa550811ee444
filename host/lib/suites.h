// The basic suite this host hands a module of the current generation, and
// the suites it finds through it (suites.cpp).
#pragma once

#include <string>
#include <vector>

#include "pf_host.h"

#if !PF_LEGACY_RECORDS
namespace hz::callbacks {

const SPBasicSuite* BasicSuite();

// For as long as it lives, the suites named are not found by the calling
// thread's acquisitions (a test's fault: a host without them).
class WithheldSuites {
  public:
    explicit WithheldSuites(const std::vector<std::string>* names);
    ~WithheldSuites();
    WithheldSuites(const WithheldSuites&) = delete;
    WithheldSuites& operator=(const WithheldSuites&) = delete;

  private:
    const std::vector<std::string>* previous_;
};

}  // namespace hz::callbacks
#endif
