// Ours against OpenSSL 3 through EVP, in one run: SM3 on 64-byte, 1 KiB and
// 1 MiB inputs, SM4 (ECB, CBC) throughput on 16 KiB buffers, SM2 sign,
// verify, encrypt and decrypt rates. Unless told otherwise on the command
// line, every benchmark runs 6 times in random order (ours and OpenSSL's
// interleaved, so a change of machine load hits both alike); after the usual
// table it prints "ratio = ours / OpenSSL" of the medians for each pair, with
// the goal beside the pairs that have one.
#include <zimo/ZiSm2.h>
#include <zimo/ZiSm3.h>
#include <zimo/ZiSm4.h>

#include <zimo/test/BenchGoal.h>

#include "Sm2Internal.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Each operation has two timing functions, one for this library and one for OpenSSL, registered
// under names that differ only in "_Ours" and "_OpenSsl". Each prepares its inputs, keys and
// contexts before the timed loop and reports bytes or items processed, from which the benchmark
// library derives a rate. The reporter stores those rates by name while the run prints, and
// afterwards pairs them by swapping the suffix, so a renamed benchmark without its partner drops
// out of the ratio table. The SM2 functions share one key pair, built on first use. The entry
// point sets default options, runs everything and only then asks for the ratios.
constexpr std::size_t kBufLen = 16 * 1024;

// The pattern is the same in every run: the cast keeps the low byte, so the first bytes are 7, 138
// and 13 (2 * 131 + 7 = 269, less 256).
std::vector<BYTE> Filled(std::size_t n) {
  std::vector<BYTE> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(i * 131 + 7);
  return v;
}

const BYTE kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                       0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// ---------------------------------------------------------------- SM3

void Sm3_Ours(benchmark::State& state) {
  const auto in = Filled(static_cast<std::size_t>(state.range(0)));
  BYTE out[32];
  for (auto _ : state) {
    SM3Digest(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  // The library divides this total by the measured time to give bytes_per_second, the counter
  // CRatioReporter looks for first.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Sm3_OpenSsl(benchmark::State& state) {
  const auto in = Filled(static_cast<std::size_t>(state.range(0)));
  // Fetched once outside the loop, so the provider look-up is not charged to each digest.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  BYTE out[32];
  unsigned n = 0;
  for (auto _ : state) {
    // A finished context must be initialised again before it takes more data, so this call belongs
    // to the timed work; the allocation of the context does not.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// ---------------------------------------------------------------- SM4

template <std::uint32_t Mode, bool Encrypt>
void Sm4_Ours(benchmark::State& state) {
  const auto in = Filled(kBufLen);
  std::vector<BYTE> out(kBufLen + 16);
  SM4_CTX ctx;
  SM4Setup(&ctx, Mode, Encrypt, kKey, nullptr);
  for (auto _ : state) {
    SM4Blocks(&ctx, in.data(), out.data(), kBufLen);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufLen));
}

// Mode 1 picks ECB and any other value CBC. The same number goes to SM4Setup in Sm4_Ours, so both
// templates must be registered with equal arguments to time the same cipher.
template <std::uint32_t Mode, bool Encrypt>
void Sm4_OpenSsl(benchmark::State& state) {
  const auto in = Filled(kBufLen);
  std::vector<BYTE> out(kBufLen + 16);
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, Mode == 1 ? "SM4-ECB" : "SM4-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const BYTE iv[16] = {};
  EVP_CipherInit_ex(ctx, c, nullptr, kKey, iv, Encrypt ? 1 : 0);
  // The buffer is 1024 whole blocks, so no padding is needed. With padding on, decryption would
  // hold back the last block of an update until a final call, which is never made here.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    // The context is not reset between passes, so in CBC each pass chains on from the last block
    // of the one before.
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(kBufLen));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufLen));
}

// ---------------------------------------------------------------- SM2

struct Sm2Fixture {
  // Public x in bytes 0 to 31, public y in 32 to 63, the private number in 64 to 95; the SM2
  // benchmarks slice it by these offsets.
  BYTE pair[96];
  // Owned by the fixture. It must start null, since EVP_PKEY_fromdata allocates a key only when
  // the pointer it is given is null.
  EVP_PKEY* pkey = nullptr;
  // Generates the pair with our code and imports the same numbers into OpenSSL, so both sides work
  // with one key.
  Sm2Fixture() {
    _SM2_generate_keypair(pair + 64, pair, pair + 32);
    // 0x04 marks an uncompressed point; x and y follow, 1 + 32 + 32 = 65 bytes.
    BYTE pub[65] = {0x04};
    std::memcpy(pub + 1, pair, 64);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* d = BN_bin2bn(pair + 64, 32, nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    // The builder keeps only references to the pushed values until this call copies them, so pub
    // and d must stay alive up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);
  }
  ~Sm2Fixture() { EVP_PKEY_free(pkey); }
};

// Built on the first call, which each SM2 benchmark makes before its loop, so key generation is
// never timed.
Sm2Fixture& Fixture() {
  static Sm2Fixture f;
  return f;
}

// Handed to both sides as a finished digest; neither is asked to hash a message first.
const BYTE kDigest[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Eleven characters and 21 zero bytes; all 32 are encrypted, as callers pass sizeof.
const BYTE kMessage[32] = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};

void Sm2Sign_Ours(benchmark::State& state) {
  auto& f = Fixture();
  BIGNUM* e = BN_bin2bn(kDigest, 32, nullptr);
  BIGNUM* d = BN_bin2bn(f.pair + 64, 32, nullptr);
  for (auto _ : state) {
    ECDSA_SIG* sig = _SM2_sign(e, d);
    benchmark::DoNotOptimize(sig);
    // Each pass gets a new signature object, so its allocation and release are part of our
    // measured time.
    ECDSA_SIG_free(sig);
  }
  BN_free(e);
  BN_free(d);
  state.SetItemsProcessed(state.iterations());
}

void Sm2Sign_OpenSsl(benchmark::State& state) {
  auto& f = Fixture();
  // A DER signature takes at most 2 + 2 * (2 + 33) = 72 bytes.
  BYTE sig[80];
  // One context for the run: ours keeps its key numbers ready too, so both
  // sides time the operation alone.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    // The length is the buffer's capacity on entry and the signature's size on return, so it is
    // set again for each pass.
    std::size_t n = sizeof(sig);
    EVP_PKEY_sign(ctx, sig, &n, kDigest, sizeof(kDigest));
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void Sm2Verify_Ours(benchmark::State& state) {
  auto& f = Fixture();
  BIGNUM* e = BN_bin2bn(kDigest, 32, nullptr);
  BIGNUM* d = BN_bin2bn(f.pair + 64, 32, nullptr);
  ECDSA_SIG* sig = _SM2_sign(e, d);
  // r in the first half and s in the second, the raw form _SM2_verify_ex takes; OpenSSL's side
  // verifies the DER form instead.
  BYTE rs[64];
  _SM2_BN2Bytes(ECDSA_SIG_get0_r(sig), rs);
  _SM2_BN2Bytes(ECDSA_SIG_get0_s(sig), rs + 32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(_SM2_verify_ex(rs, rs + 32, f.pair, f.pair + 32, kDigest));
  }
  ECDSA_SIG_free(sig);
  BN_free(e);
  BN_free(d);
  state.SetItemsProcessed(state.iterations());
}

void Sm2Verify_OpenSsl(benchmark::State& state) {
  auto& f = Fixture();
  BYTE sig[80];
  // After signing, n holds the real length, which every verify call below needs.
  std::size_t n = sizeof(sig);
  EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(sctx);
  EVP_PKEY_sign(sctx, sig, &n, kDigest, sizeof(kDigest));
  EVP_PKEY_CTX_free(sctx);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig, n, kDigest, sizeof(kDigest)));
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void Sm2Encrypt_Ours(benchmark::State& state) {
  auto& f = Fixture();
  BIGNUM* x = BN_bin2bn(f.pair, 32, nullptr);
  BIGNUM* y = BN_bin2bn(f.pair + 32, 32, nullptr);
  BYTE out[32 + 97];
  for (auto _ : state) {
    benchmark::DoNotOptimize(_SM2_encrypt(sizeof(kMessage), kMessage, x, y, out));
  }
  BN_free(x);
  BN_free(y);
  state.SetItemsProcessed(state.iterations());
}

void Sm2Encrypt_OpenSsl(benchmark::State& state) {
  auto& f = Fixture();
  BYTE out[256];
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  for (auto _ : state) {
    std::size_t n = sizeof(out);
    benchmark::DoNotOptimize(EVP_PKEY_encrypt(ctx, out, &n, kMessage, sizeof(kMessage)));
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

void Sm2Decrypt_Ours(benchmark::State& state) {
  auto& f = Fixture();
  BIGNUM* x = BN_bin2bn(f.pair, 32, nullptr);
  BIGNUM* y = BN_bin2bn(f.pair + 32, 32, nullptr);
  BIGNUM* d = BN_bin2bn(f.pair + 64, 32, nullptr);
  // The ciphertext is 97 bytes longer than the message: 32 + 97 = 129, all of it passed to
  // _SM2_decrypt.
  BYTE c[32 + 97], m[32];
  _SM2_encrypt(sizeof(kMessage), kMessage, x, y, c);
  for (auto _ : state) {
    benchmark::DoNotOptimize(_SM2_decrypt(c, sizeof(c), d, m));
  }
  BN_free(x);
  BN_free(y);
  BN_free(d);
  state.SetItemsProcessed(state.iterations());
}

void Sm2Decrypt_OpenSsl(benchmark::State& state) {
  auto& f = Fixture();
  BYTE c[256], m[64];
  // Capacity going in, ciphertext length coming out; the decrypt loop passes that length on.
  std::size_t cn = sizeof(c);
  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_encrypt_init(ectx);
  EVP_PKEY_encrypt(ectx, c, &cn, kMessage, sizeof(kMessage));
  EVP_PKEY_CTX_free(ectx);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  for (auto _ : state) {
    std::size_t n = sizeof(m);
    benchmark::DoNotOptimize(EVP_PKEY_decrypt(ctx, m, &n, c, cn));
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}

// The library appends the argument to the name, giving "Sm3_Ours/64", so the suffix to swap sits
// in the middle.
BENCHMARK(Sm3_Ours)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(Sm3_OpenSsl)->Arg(64)->Arg(1024)->Arg(1 << 20);
// The explicit name replaces the one made from the template arguments, so the table shows
// "Sm4Ecb".
BENCHMARK(Sm4_Ours<1, true>)->Name("Sm4Ecb_Ours");
BENCHMARK(Sm4_OpenSsl<1, true>)->Name("Sm4Ecb_OpenSsl");
BENCHMARK(Sm4_Ours<2, true>)->Name("Sm4CbcEncrypt_Ours");
BENCHMARK(Sm4_OpenSsl<2, true>)->Name("Sm4CbcEncrypt_OpenSsl");
BENCHMARK(Sm4_Ours<2, false>)->Name("Sm4CbcDecrypt_Ours");
BENCHMARK(Sm4_OpenSsl<2, false>)->Name("Sm4CbcDecrypt_OpenSsl");
BENCHMARK(Sm2Sign_Ours);
BENCHMARK(Sm2Sign_OpenSsl);
BENCHMARK(Sm2Verify_Ours);
BENCHMARK(Sm2Verify_OpenSsl);
BENCHMARK(Sm2Encrypt_Ours);
BENCHMARK(Sm2Encrypt_OpenSsl);
BENCHMARK(Sm2Decrypt_Ours);
BENCHMARK(Sm2Decrypt_OpenSsl);

// The ratios (ours / OpenSSL) the host cryptography must reach, by the start
// of the pair's name: SM3 at every input size beyond OpenSSL's rate, SM4 at
// least at it, SM2 at it within the tenth by which single SM2 figures swing
// between runs.
struct SRatioGoal {
  // Compared with the start of the name once "_Ours" is cut out: "Sm3_Ours/64" becomes "Sm3/64",
  // hence the slash in the SM3 entry.
  const char* pszPrefix;
  double dGoal;
};
constexpr SRatioGoal kRatioGoals[] = {{"Sm3/", 1.05}, {"Sm4", 1.00}, {"Sm2", 0.90}};

// Collects each benchmark's rate (bytes/s for the ciphers and SM3, items/s
// for SM2) while the console reporter prints as usual: the median of the
// repetitions where there are some, else the single run.
class CRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
      } else if (run.repetitions > 1) {
        // A single repetition of a repeated benchmark is passed over, so that only the median is
        // stored under the name.
        continue;
      }
      const auto bytes = run.counters.find("bytes_per_second");
      const auto items = run.counters.find("items_per_second");
      // Stays 0 when a run carries neither counter; PrintRatios then skips a pair whose OpenSSL
      // rate is 0.
      double rate = 0;
      if (bytes != run.counters.end()) {
        rate = bytes->second.value;
      } else if (items != run.counters.end()) {
        rate = items->second.value;
      }
      m_rates[name] = rate;
    }
  }

  // Meant to be called once, after the run: it appends to m_goals without clearing it, so a second
  // call would print the goal lines twice.
  void PrintRatios() const {
    std::printf("\n%-22s %14s %14s %8s  %s\n", "pair (medians)", "ours", "OpenSSL", "ratio", "goal");
    for (const auto& [name, rate] : m_rates) {
      const auto cut = name.find("_Ours");
      if (cut == std::string::npos) continue;
      std::string other = name;
      // For example "Sm3_Ours/1024" looks up "Sm3_OpenSsl/1024" and is shown as "Sm3/1024".
      other.replace(cut, 5, "_OpenSsl");
      const auto found = m_rates.find(other);
      // The partner can be absent when a filter selected only one side; a zero rate would make the
      // division below meaningless.
      if (found == m_rates.end() || found->second == 0) continue;
      std::string pair = name;
      pair.erase(cut, 5);
      const bool bytes = pair.rfind("Sm2", 0) != 0;
      // An MB here is 1048576 bytes; SM2 rates are printed unscaled as operations per second.
      const double scale = bytes ? 1.0 / (1024 * 1024) : 1.0;
      const double ratio = rate / found->second;
      std::string goal;
      for (const SRatioGoal& g : kRatioGoals) {
        if (pair.rfind(g.pszPrefix, 0) != 0) continue;
        char sz[48];
        // The verdict uses the unrounded ratio: 0.9996 prints as 1.000 yet does not meet a goal of
        // 1.00.
        std::snprintf(sz, sizeof(sz), ">= %.2f: %s", g.dGoal, ratio >= g.dGoal ? "met" : "not met");
        goal = sz;
        // Kept so that the goal lines come out together after the table rather than between its
        // rows.
        m_goals.push_back({pair, g.dGoal, ratio, rate * scale, found->second * scale, bytes});
        break;
      }
      std::printf("%-22s %9.1f %s %9.1f %s %8.3f  %s\n", pair.c_str(), rate * scale, bytes ? "MB/s" : "op/s",
                  found->second * scale, bytes ? "MB/s" : "op/s", ratio, goal.c_str());
    }
    std::printf("\n");
    for (const SGoalRow& row : m_goals) {
      const std::string strFigure = "Host cryptography against OpenSSL 3 (" + kBuild + "): " + row.strPair;
      char szGoal[16];
      std::snprintf(szGoal, sizeof(szGoal), ">= %.2fx", row.dGoal);
      zimo::test::PrintGoal(strFigure.c_str(), szGoal, row.dRatio >= row.dGoal, "%.3fx (%.1f against %.1f %s)",
                            row.dRatio, row.dOurs, row.dOpenSsl, row.bBytes ? "MB/s" : "op/s");
    }
  }

 private:
  struct SGoalRow {
    std::string strPair;
    double dGoal;
    double dRatio;
    double dOurs;
    double dOpenSsl;
    bool bBytes;
  };
  // Where the figures come from: the native optimised build or a Windows one.
#ifdef _WIN32
  inline static const std::string kBuild = sizeof(void*) == 8 ? "x86_64 under Wine" : "i686 under Wine";
#else
  inline static const std::string kBuild = "native";
#endif
  std::map<std::string, double> m_rates;
  // Mutable because the const PrintRatios fills it.
  mutable std::vector<SGoalRow> m_goals;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions in random order unless the caller chose otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool bChosen = false;
  for (int i = 1; i < argc; ++i) {
    // The 23 characters are the flag's name without its value, so any repetition count given by
    // the caller drops all three defaults below, not just the count.
    bChosen = bChosen || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  }
  // Writable arrays, since argv holds char*; they must outlive the parsing because args stores
  // only pointers to them.
  char szRepetitions[] = "--benchmark_repetitions=6";
  char szInterleave[] = "--benchmark_enable_random_interleaving=true";
  char szAggregates[] = "--benchmark_report_aggregates_only=true";
  if (!bChosen) {
    // Placed right after the program name and before the caller's own flags, so a flag the caller
    // gives later on the line overrides the default.
    args.insert(args.begin() + 1, {szRepetitions, szInterleave, szAggregates});
  }
  int nArgs = static_cast<int>(args.size());
  argc = nArgs;
  // Points into args, which must not grow after this.
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows and lowers argc; whatever is left is reported and ends
  // the program before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Needs the complete set of rates, so it follows the run. A missed goal shows only in the
  // output; the exit status does not depend on it.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
