# Writes the signer object's source from a public key file made by
# "jov-sign keygen", at build time: the key does not exist at configure time.
#   cmake -DKEY_FILE=... -DTEMPLATE=... -DOUTPUT=... -P client_signer_from_file.cmake
file(READ "${KEY_FILE}" JOV_CLIENT_SIGNER_VALUE)
string(STRIP "${JOV_CLIENT_SIGNER_VALUE}" JOV_CLIENT_SIGNER_VALUE)
if(NOT JOV_CLIENT_SIGNER_VALUE MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "${KEY_FILE} holds no public key in hexadecimal")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
