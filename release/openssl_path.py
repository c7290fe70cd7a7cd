"""The certification path that OpenSSL's own validation builds
(X509_verify_cert, the routine behind `openssl verify`, `openssl cms
-verify` and osslsigncode), read from libcrypto through ctypes: `openssl
verify -show_chain` prints only names, which two CAs may share.
"""

import ctypes
import ctypes.util
import os

POINTER = ctypes.c_void_p
PROTOTYPES = {  # name: (result, arguments)
    "d2i_X509": (POINTER, [POINTER, ctypes.POINTER(ctypes.c_char_p), ctypes.c_long]),
    "i2d_X509": (ctypes.c_int, [POINTER, ctypes.POINTER(ctypes.c_char_p)]),
    "X509_free": (None, [POINTER]),
    "OPENSSL_sk_new_null": (POINTER, []),
    "OPENSSL_sk_push": (ctypes.c_int, [POINTER, POINTER]),
    "OPENSSL_sk_num": (ctypes.c_int, [POINTER]),
    "OPENSSL_sk_value": (POINTER, [POINTER, ctypes.c_int]),
    "OPENSSL_sk_free": (None, [POINTER]),
    "X509_STORE_new": (POINTER, []),
    "X509_STORE_load_file": (ctypes.c_int, [POINTER, ctypes.c_char_p]),
    "X509_STORE_free": (None, [POINTER]),
    "X509_STORE_CTX_new": (POINTER, []),
    "X509_STORE_CTX_init": (ctypes.c_int, [POINTER, POINTER, POINTER, POINTER]),
    "X509_STORE_CTX_set_time": (None, [POINTER, ctypes.c_ulong, ctypes.c_long]),
    "X509_verify_cert": (ctypes.c_int, [POINTER]),
    "X509_STORE_CTX_get0_chain": (POINTER, [POINTER]),
    "X509_STORE_CTX_free": (None, [POINTER]),
}


def libcrypto():
    if not hasattr(libcrypto, "library"):
        library = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
        for name, (result, arguments) in PROTOTYPES.items():
            function = getattr(library, name)
            function.restype, function.argtypes = result, arguments
        libcrypto.library = library
    return libcrypto.library


def x509_of(lib, der):
    """A new X509 read from DER (freed by the caller), or None."""
    cursor = ctypes.c_char_p(der)
    return lib.d2i_X509(None, ctypes.byref(cursor), len(der))


def der_of(lib, x509):
    size = lib.i2d_X509(x509, None)
    buffer = ctypes.create_string_buffer(size)
    cursor = ctypes.c_char_p(ctypes.addressof(buffer))
    lib.i2d_X509(x509, ctypes.byref(cursor))
    return buffer.raw[:size]


def validated_path(certificate, untrusted, trust_file, moment):
    """The DER certificates of the path from `certificate` (DER), through
    the `untrusted` ones (DER), to a CA of the PEM file `trust_file`, as
    OpenSSL validates it at `moment` (epoch seconds): the certificate
    first, the trusted CA last; None when it does not validate."""
    lib = libcrypto()
    store, context, stack = lib.X509_STORE_new(), lib.X509_STORE_CTX_new(), lib.OPENSSL_sk_new_null()
    made = [x509_of(lib, der) for der in [certificate, *untrusted]]
    try:
        if None in made or lib.X509_STORE_load_file(store, os.fsencode(trust_file)) != 1:
            return None
        for one in made[1:]:
            lib.OPENSSL_sk_push(stack, one)
        if lib.X509_STORE_CTX_init(context, store, made[0], stack) != 1:
            return None
        lib.X509_STORE_CTX_set_time(context, 0, int(moment))
        if lib.X509_verify_cert(context) != 1:
            return None
        chain = lib.X509_STORE_CTX_get0_chain(context)
        return [der_of(lib, lib.OPENSSL_sk_value(chain, index))
                for index in range(lib.OPENSSL_sk_num(chain))]
    finally:
        lib.X509_STORE_CTX_free(context)
        lib.OPENSSL_sk_free(stack)
        lib.X509_STORE_free(store)
        for one in made:
            if one:
                lib.X509_free(one)
