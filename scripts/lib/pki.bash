# Sourced by scripts/run and scripts/screenshots: a local CA and a certificate for localhost,
# made with openssl. Private keys are written with mode 0600.

# Runs openssl without its progress output, showing everything it said when it fails.
pki_openssl() {
  local said
  if ! said="$(openssl "$@" 2>&1)"; then
    printf '%s\n' "$said" >&2
    printf 'openssl %s failed\n' "$1" >&2
    return 1
  fi
}

# Signs a new certificate for localhost (SAN DNS:localhost, IP:127.0.0.1) with the CA in DIR
# (ca.pem, ca.key); writes DIR/localhost.pem and DIR/localhost.key.
pki_issue_localhost() {
  local dir="$1"
  (
    umask 077
    pki_openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
      -keyout "$dir/localhost.key" -out "$dir/localhost.csr"
    printf '%s\n' \
      'basicConstraints = critical, CA:FALSE' \
      'keyUsage = critical, digitalSignature, keyEncipherment' \
      'extendedKeyUsage = serverAuth' \
      'subjectAltName = DNS:localhost, IP:127.0.0.1' >"$dir/localhost.ext"
    # 825 days: the longest that common TLS clients accept for a server certificate.
    pki_openssl x509 -req -sha256 -days 825 -set_serial "0x$(openssl rand -hex 16)" \
      -in "$dir/localhost.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
      -extfile "$dir/localhost.ext" -out "$dir/localhost.pem"
    rm -f "$dir/localhost.csr" "$dir/localhost.ext"
  )
  chmod 644 "$dir/localhost.pem"
}

# Makes a new CA (valid ten years, may sign server certificates only) and a localhost
# certificate in DIR.
pki_create() {
  local dir="$1"
  (
    umask 077
    pki_openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650 \
      -subj "/CN=Brenmoor local CA" \
      -addext "basicConstraints = critical, CA:TRUE, pathlen:0" \
      -addext "keyUsage = critical, keyCertSign, cRLSign" \
      -keyout "$dir/ca.key" -out "$dir/ca.pem"
  )
  chmod 644 "$dir/ca.pem"
  pki_issue_localhost "$dir"
}
