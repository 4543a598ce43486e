// Makes the crypto library's random generator fail while in scope.
#pragma once

#include <openssl/rand.h>

// The replaceable random method is the crypto library's deprecated but
// public way to make its generator fail on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class CFailingRandom {
 public:
  CFailingRandom() : m_pPrevious(RAND_get_rand_method()) { RAND_set_rand_method(&s_method); }
  ~CFailingRandom() { RAND_set_rand_method(m_pPrevious); }
  CFailingRandom(const CFailingRandom&) = delete;
  CFailingRandom& operator=(const CFailingRandom&) = delete;

 private:
  static int Fail(unsigned char*, int) { return 0; }
  static int Status() { return 0; }
  static inline RAND_METHOD s_method = {nullptr, &Fail, nullptr, nullptr, &Fail, &Status};
  const RAND_METHOD* m_pPrevious;
};

#pragma GCC diagnostic pop
