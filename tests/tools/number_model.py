#!/usr/bin/env python3
"""Independent model of the engine's number reading and float printing, used to generate test vectors.

It models, step by step and with plain IEEE binary64 arithmetic (Python floats), the double-double
scaling of the float text forms (format_float, format_float_for_quote, 15/19 digits), and the syntax
of the arithmetic text reader (str_to_f64) and the affinity reader (try_for_float), whose numbers are
the nearest doubles to their numerals (Python's float() of the numeral rounds correctly). It shares no
code with the C++ engine.

Usage: number_model.py > number_vectors.txt

Vector lines (fields separated by one tab; inputs are hex-encoded bytes, doubles are 16 hex digits):
  f64     <input>  none | <Kind> <bits>          str_to_f64
  aff     <input>  NotNumber | <Kind> I <int> | <Kind> F <bits>   try_for_float
  fmt     <bits>   <format_float text>  <format_float_for_quote text>
"""
import random
import struct
import sys


def bits(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def from_bits(b):
    return struct.unpack('<d', struct.pack('<Q', b))[0]


def high(x):
    return from_bits(bits(x) & 0xFFFFFFFFFC000000)


STEP_1E100 = (from_bits(0x54B249AD2594C37D), from_bits(0xD134F4D87B3B31F4))
STEP_1E10 = (from_bits(0x4202A05F20000000), 0.0)
STEP_10 = (from_bits(0x4024000000000000), 0.0)
STEP_1EM100 = (from_bits(0x2B2BFF2EE48E0530), from_bits(0xA7B42A68781D46C4))
STEP_1EM10 = (from_bits(0x3DDB7CDFD9D7BDBB), from_bits(0xBA720A5465DF8D2C))
STEP_0_1 = (from_bits(0x3FB999999999999A), from_bits(0xBC5999999999999A))


def dd_mul(hi, lo, step):
    y, yy = step
    hx = high(hi)
    tx = hi - hx
    hy = high(y)
    ty = y - hy
    p = hx * hy
    q = hx * ty + tx * hy
    c = p + q
    cc = ((p - c) + q) + tx * ty
    cc = (lo * y + hi * yy) + cc
    nhi = c + cc
    nlo = (c - nhi) + cc
    return nhi, nlo


def is_nan(x):
    return x != x


F64_SPACE = b'\t\n\x0b\x0c\r '
AFF_SPACE = b'\t\n\x0c\r '
DIGITS = b'0123456789'


def str_to_f64(t):
    t = t.strip(F64_SPACE)
    if not t:
        return None
    i, n = 0, len(t)
    sign = 1.0
    if t[0:1] in (b'+', b'-'):
        if t[0:1] == b'-':
            sign = -1.0
        i += 1
        if i == n:
            return None
    start = i
    int_digits = False
    real = False
    while i < n and t[i] in DIGITS:
        int_digits = True
        i += 1
    if i < n and t[i:i + 1] == b'.':
        i += 1
        if int_digits or (i < n and t[i] in DIGITS):
            real = True
        while i < n and t[i] in DIGITS:
            i += 1
    if not int_digits and not real:
        return None
    numeral_end = i
    exp_valid = True
    if i < n and t[i:i + 1] in (b'e', b'E'):
        i += 1
        if i < n and t[i:i + 1] in (b'+', b'-'):
            i += 1
        if i < n and t[i] in DIGITS:
            while i < n and t[i] in DIGITS:
                i += 1
            real = True
            numeral_end = i
        else:
            exp_valid = False
    # The nearest double to the numeral, ties to even (Python's float() rounds correctly).
    v = sign * float(t[start:numeral_end].decode())
    whole = exp_valid and i == n
    if whole:
        kind = 'Real' if real else 'Integral'
    else:
        kind = 'RealPrefix' if real else 'IntegralPrefix'
    return kind, v


def create_result(numeral, sign, seen_point, seen_exp, kind):
    # An integer when the numeral is digits alone that fit 64 bits, else the nearest double.
    if not numeral.lower().split(b'e')[0].strip(b'0.'):
        return kind, ('I', 0) if kind == 'Integral' else ('F', 0.0)
    if not seen_point and not seen_exp:
        s = int(numeral)
        if s < (1 << 63) or (sign < 0 and s == (1 << 63)):
            return kind, ('I', s * sign)
    v = float(numeral.decode())
    return kind, ('F', -v if sign < 0 else v)


def try_for_float(t):
    i, n = 0, len(t)
    while i < n and t[i] in AFF_SPACE:
        i += 1
    if i == n:
        return 'NotNumber', None
    sign = 1
    if t[i:i + 1] in (b'+', b'-'):
        if t[i:i + 1] == b'-':
            sign = -1
        i += 1
        if i == n:
            return 'NotNumber', None
    start = i
    int_digits = seen_point = seen_exp = False
    while i < n and t[i] in DIGITS:
        int_digits = True
        i += 1
    if i == n:
        return create_result(t[start:i], sign, False, False, 'Integral')
    if t[i:i + 1] == b'.':
        if i + 1 < n and t[i + 1] in DIGITS:
            seen_point = True
            i += 1
            while i < n and t[i] in DIGITS:
                i += 1
            if i == n:
                return create_result(t[start:i], sign, True, False, 'Real')
        elif int_digits:
            seen_point = True
            i += 1
        else:
            return 'NotNumber', None
    elif not int_digits:
        return 'NotNumber', None
    mantissa_end = i
    if i < n and t[i:i + 1] in (b'e', b'E'):
        i += 1
        if i == n:
            return create_result(t[start:mantissa_end], sign, seen_point, True, 'Prefix')
        esign = 1
        if t[i:i + 1] in (b'+', b'-'):
            if t[i:i + 1] == b'-':
                esign = -1
            i += 1
        if i == n or t[i] not in DIGITS:
            return create_result(t[start:mantissa_end], sign, seen_point, False, 'Prefix')
        while i < n and t[i] in DIGITS:
            i += 1
        seen_exp = True
    numeral = t[start:i]
    while i < n and t[i] in AFF_SPACE:
        i += 1
    if i < n:
        return create_result(numeral, sign, seen_point, seen_exp, 'Prefix')
    kind = 'Real' if (seen_point or seen_exp) else 'Integral'
    return create_result(numeral, sign, seen_point, seen_exp, kind)


def decompose(x, n):
    if is_nan(x):
        return ''
    if x == float('inf'):
        return 'Inf'
    if x == float('-inf'):
        return '-Inf'
    if x == 0.0:
        return '0.0'
    neg = x < 0
    hi, lo = abs(x), 0.0
    e = 0
    big = from_bits(0x43DFFFFFFFFFFFFF)
    if abs(x) > big:
        while hi > from_bits(0x58A249AD2594C37C):
            hi, lo = dd_mul(hi, lo, STEP_1EM100); e += 100
        while hi > from_bits(0x45F2A05F1FFFFFFF):
            hi, lo = dd_mul(hi, lo, STEP_1EM10); e += 10
        while hi > big:
            hi, lo = dd_mul(hi, lo, STEP_0_1); e += 1
    else:
        while hi < from_bits(0x2EE665BF1D3E6A8C):
            hi, lo = dd_mul(hi, lo, STEP_1E100); e -= 100
        while hi < from_bits(0x4195FD7FE1796495):
            hi, lo = dd_mul(hi, lo, STEP_1E10); e -= 10
        while hi < from_bits(0x43A9999999999999):
            hi, lo = dd_mul(hi, lo, STEP_10); e -= 1
    if lo < 0:
        v = int(hi) - int(-lo)
    else:
        v = int(hi) + int(lo)
    digits = list(str(v))
    e += len(digits)
    if len(digits) > n:
        up = digits[n] >= '5'
        digits = digits[:n]
        if up:
            k = n - 1
            while k >= 0 and digits[k] == '9':
                digits[k] = '0'
                k -= 1
            if k >= 0:
                digits[k] = chr(ord(digits[k]) + 1)
            else:
                digits = ['1'] + digits
                e += 1
    while len(digits) > 1 and digits[-1] == '0':
        digits.pop()
    return ''.join(digits), e - 1, neg


def scientific(x, n):
    d = decompose(x, n)
    if isinstance(d, str):
        return d
    digits, exp, neg = d
    out = '-' if neg else ''
    out += digits[0] + '.' + (digits[1:] if len(digits) > 1 else '0')
    out += 'e' + ('+' if exp > 0 else '-') + '%02d' % abs(exp)
    return out


def format_float(x):
    d = decompose(x, 15)
    if isinstance(d, str):
        return d
    digits, exp, neg = d
    if exp < -4 or exp > 14:
        return scientific(x, 15)
    g = exp + 1
    out = '-' if neg else ''
    if exp < 0:
        ip, used = '0', 0
    else:
        used = min(g, len(digits))
        ip = digits[:used] + '0' * (g - len(digits) if g > len(digits) else 0)
    fp = ('0' * -g if g < 0 else '') + digits[used:]
    return out + ip + '.' + (fp or '0')


def for_quote(x):
    t = format_float(x)
    r = str_to_f64(t.encode())
    if r is not None and r[1] == x:
        return t
    return scientific(x, 19)


def hexd(x):
    return '%016x' % bits(x)


def main():
    out = sys.stdout
    rng = random.Random(20261214)
    # Texts for the two readers: worked examples, edge shapes and random numerals.
    texts = [
        b'1', b' 12 ', b'-0', b'.5', b'5.', b'1e5', b'1.e5', b'1e', b'1e+', b'1.5e', b'12abc', b'0x10', b'1 e5',
        b'1.5.3', b'1e400', b'1e-400', b'9223372036854775808', b'\x0b1', b'\xc2\xa01', b'', b'+', b'-', b'.',
        b'.e5', b'e5', b'abc', b'1.5e300', b'2.2250738585072e-308', b'1.5e100', b'1.5e200', b'3.14159265358979',
        b'1e1000', b'1e99999', b'1e-99999', b'123456789012345678901234', b'9223372036854775807', b'-0.0',
        b'42', b' 42 ', b'-7', b'3.0', b'1e3', b'1.5e+', b'1.5e3x', b'18446744073709551615',
        b'18446744073709551616', b'99999999999999999999999', b'0.000000000000000000000000001', b'4.9e-324',
        b'2e-324', b'1.7976931348623157e308', b'1.7976931348623159e308', b'\t\n\x0c\r 7 \r\n', b'7\x0b',
        b'-.5', b'+.5e-3', b'00012', b'1e0010', b'1E-5', b'5e-1', b'0.1', b'0.30000000000000004',
        b'123.456e-7', b'1844674407370955161', b'18446744073709551619', b'1.00000000000000000000001',
        b'184467440737095516150', b'12345678901234567890.123', b'1e-', b'1e-x', b'0', b'000', b'-', b' - 1',
    ]
    for _ in range(600):
        shape = rng.randrange(6)
        digs = lambda k: ''.join(rng.choice('0123456789') for _ in range(k))
        if shape == 0:
            t = digs(rng.randint(1, 25))
        elif shape == 1:
            t = digs(rng.randint(0, 12)) + '.' + digs(rng.randint(1, 25))
        elif shape == 2:
            t = digs(rng.randint(1, 20)) + 'e' + rng.choice(['', '+', '-']) + str(rng.randint(0, 330))
        elif shape == 3:
            t = digs(rng.randint(1, 3)) + '.' + digs(rng.randint(1, 20)) + 'E-' + str(rng.randint(280, 330))
        elif shape == 4:
            t = repr(from_bits(rng.getrandbits(64) & 0x7FEFFFFFFFFFFFFF))
        else:
            t = '%.17g' % rng.uniform(-1e6, 1e6)
        if rng.random() < 0.3:
            t = '-' + t
        texts.append(t.encode())
    for t in texts:
        r = str_to_f64(t)
        out.write('f64\t%s\t%s\n' % (t.hex(), 'none' if r is None else '%s %s' % (r[0], hexd(r[1]))))
        kind, val = try_for_float(t)
        if val is None:
            out.write('aff\t%s\tNotNumber\n' % t.hex())
        elif val[0] == 'I':
            out.write('aff\t%s\t%s I %d\n' % (t.hex(), kind, val[1]))
        else:
            out.write('aff\t%s\t%s F %s\n' % (t.hex(), kind, hexd(val[1])))
    # Doubles for the text forms: worked examples, powers and boundaries, random bit patterns.
    values = [1.0, -2.5, 100.0, 0.1, 0.1 + 0.2, 1 / 3, 2 / 3, 3.141592653589793, 123456789012345.6,
              99999999999999.98, 1e14, 1e15, 2.0 ** 53, 2.0 ** 63, 0.0001, 0.00012345, 0.00001, -0.000012345,
              1e100, 1.5e300, 1.7976931348623157e308, 5e-324, -0.0, 0.0, float('inf'), float('-inf'),
              999999999999999.9, 999999999999999.4, 2.0, 1e16, 1e20, 2.2250738585072014e-308, 123.456, 0.5,
              9223372036854774784.0, 9223372036854775807.0, 1e-4, 9.999999999999999e-5]
    for k in range(-30, 31):
        values.append(10.0 ** k)
    for _ in range(600):
        b = rng.getrandbits(64)
        x = from_bits(b)
        if not is_nan(x) and x not in (float('inf'), float('-inf')):
            values.append(x)
    for _ in range(300):
        values.append(round(rng.uniform(-1e5, 1e5), rng.randint(0, 6)))
    for x in values:
        out.write('fmt\t%s\t%s\t%s\n' % (hexd(x), format_float(x), for_quote(x)))


if __name__ == '__main__':
    main()
