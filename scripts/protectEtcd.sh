#!/usr/bin/env bash
# Sets up a protected service registry: etcd over TLS with client certificates, and etcd users whose
# roles let each component write its own entry only and everyone else read.
#
#   scripts/protectEtcd.sh certificates DIR HOSTS USERS
#       Before etcd starts: a certificate authority (DIR/ca.crt, ca.key), the server's certificate for
#       HOSTS (DIR/server.crt, server.key) and one client certificate per user (DIR/USER.crt, USER.key).
#       HOSTS and USERS are comma-separated lists; "root" is always made.
#   scripts/protectEtcd.sh users DIR HOST:PORT COMPONENTS READERS
#       Against the running etcd: the users "root", each component of COMPONENTS and each reader of
#       READERS (operators, clients), each with a random password in DIR/USER.password (mode 600), the
#       roles, then `etcdctl auth enable`.
#
# etcd then runs with
#   --cert-file=DIR/server.crt --key-file=DIR/server.key --trusted-ca-file=DIR/ca.crt --client-cert-auth
#   --listen-client-urls=https://HOST:PORT --advertise-client-urls=https://HOST:PORT
# and a component or client names its own files in the registry endpoint:
#   etcd://HOST:PORT?tls=1&cacert=DIR/ca.crt&cert=DIR/cam1.crt&key=DIR/cam1.key&user=cam1&passwordFile=DIR/cam1.password
set -euo pipefail

readonly prefix=/zorix/components/
# The end of the prefix's key range: its last byte ('/') raised by one.
readonly prefixEnd=/zorix/components0
readonly days=825

usage() {
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

split() { tr ',' '\n' <<<"$1" | sed '/^$/d'; }

private() { (umask 077 && "$@"); }

certificate() {
  local dir=$1 name=$2 subject=$3 extensions=$4
  private openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "$subject" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial -days "$days" \
    -extfile <(printf '%s\n' "$extensions") -out "$dir/$name.crt" 2>/dev/null
  rm "$dir/$name.csr"
}

certificates() {
  local dir=$1 hosts=$2 users=$3 names=() host
  mkdir -p "$dir"
  if [ ! -f "$dir/ca.crt" ]; then
    private openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days "$days" \
      -subj "/CN=zorix registry CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
    chmod 644 "$dir/ca.crt"
  fi
  for host in $(split "$hosts"); do
    if [[ $host =~ ^[0-9.]+$ || $host == *:* ]]; then names+=("IP:$host"); else names+=("DNS:$host"); fi
  done
  [ ${#names[@]} -gt 0 ] || { echo "Error: name the hosts etcd serves on, e.g. 127.0.0.1,localhost" >&2; exit 2; }
  certificate "$dir" server "/CN=etcd-server" "$(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth' \
    "$(IFS=,; echo "${names[*]}")")"
  # etcdctl (gRPC) logs in as root by its certificate's common name. etcd's JSON gateway refuses a
  # certificate with a common name, so the others have none: their user is told by its token.
  certificate "$dir" root "/CN=root" "extendedKeyUsage=clientAuth"
  for user in $(split "$users"); do
    certificate "$dir" "$user" "/O=zorix/OU=$user" "extendedKeyUsage=clientAuth"
  done
  echo "Certificates in $dir: ca.crt, server.crt and the client certificates of root $(split "$users" | tr '\n' ' ')"
}

users() {
  local dir=$1 address=$2 components=$3 readers=$4 user
  local ctl=(etcdctl "--endpoints=https://$address" "--cacert=$dir/ca.crt" "--cert=$dir/root.crt"
             "--key=$dir/root.key" --dial-timeout=3s --command-timeout=5s)
  add_user() {
    private sh -c 'head -c 24 /dev/urandom | base64 | tr -d "/+=\n" > "$1"; echo >> "$1"' sh "$dir/$1.password"
    # The password goes through standard input, never the command line that `ps` shows.
    "${ctl[@]}" user add "$1" >/dev/null 2>&1 <<<"$(cat "$dir/$1.password" "$dir/$1.password")" ||
      { echo "Error: etcdctl cannot add the user $1 at $address" >&2; exit 1; }
  }
  add_user root
  "${ctl[@]}" user grant-role root root >/dev/null
  "${ctl[@]}" role add zorix-reader >/dev/null
  "${ctl[@]}" role grant-permission zorix-reader read "$prefix" "$prefixEnd" >/dev/null
  for user in $(split "$components"); do
    add_user "$user"
    "${ctl[@]}" role add "zorix-component-$user" >/dev/null
    "${ctl[@]}" role grant-permission "zorix-component-$user" readwrite "$prefix$user" >/dev/null
    "${ctl[@]}" user grant-role "$user" "zorix-component-$user" >/dev/null
    "${ctl[@]}" user grant-role "$user" zorix-reader >/dev/null
  done
  for user in $(split "$readers"); do
    add_user "$user"
    "${ctl[@]}" user grant-role "$user" zorix-reader >/dev/null
  done
  "${ctl[@]}" auth enable >/dev/null
  echo "Auth enabled at $address: components $(split "$components" | tr '\n' ' ')and readers $(split "$readers" | tr '\n' ' ')"
}

case "${1:-}" in
  certificates) [ $# -eq 4 ] || usage; certificates "$2" "$3" "$4" ;;
  users) [ $# -eq 5 ] || usage; users "$2" "$3" "$4" "$5" ;;
  *) usage ;;
esac
