# Writes the trusted root list into a C++ source file: cmake -DINPUT=<pem> -DOUTPUT=<cpp> -P ...
# The list is the system's bundle as it was when the program was built; the program never reads
# the system's certificate folders at run time.
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no certificate")
endif()
string(FIND "${pem}" ")tovelin_roots\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the literal's delimiter")
endif()
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${INPUT}; do not edit.\n"
  "#include \"net/root_certificates.h\"\n\n"
  "namespace tovelin::net {\n\n"
  "namespace {\n"
  "constexpr char kRoots[] = R\"tovelin_roots(${pem})tovelin_roots\";\n"
  "}  // namespace\n\n"
  "std::string_view built_in_root_certificates() { return {kRoots, sizeof(kRoots) - 1}; }\n"
  "std::size_t built_in_root_certificate_count() { return ${count}; }\n\n"
  "}  // namespace tovelin::net\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
