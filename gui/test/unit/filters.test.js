const test = require('node:test');
const assert = require('node:assert/strict');
const f = require('../../default/tarnwick/core/filters.js');

test('binary and metric units, three significant digits', () => {
  const cases = [
    [0, '0 B', '0 B'],
    [1000, '1000 B', '1.00 kB'],
    [1023, '1023 B', '1.02 kB'],
    [1024, '1.00 KiB', '1.02 kB'],
    [1536, '1.50 KiB', '1.54 kB'],
    [10239, '10.0 KiB', '10.2 kB'],
    [1048575, '1.00 MiB', '1.05 MB'],
    [1023.7, '1.00 KiB', '1.02 kB'],
    [1048576, '1.00 MiB', '1.05 MB'],
    [999999, '977 KiB', '1.00 MB'],
    [999.6, '1000 B', '1.00 kB'],
    [NaN, '0 B', '0 B'],
    ['junk', '0 B', '0 B'],
  ];
  for (const [n, bin, met] of cases) {
    assert.equal(f.binary(n), bin, 'binary ' + n);
    assert.equal(f.metric(n), met, 'metric ' + n);
  }
  assert.equal(f.binary(2048, 'B/s'), '2.00 KiB/s');
});

test('durations in days, hours, minutes and seconds', () => {
  const cases = [[0, '0秒'], [59, '59秒'], [60, '1分'], [3661, '1小时 1分 1秒'],
    [86400, '1天'], [90061, '1天 1小时 1分 1秒'], [-5, '0秒'], [undefined, '0秒']];
  for (const [s, want] of cases) assert.equal(f.duration(s), want, String(s));
});

test('times shown in the local zone', () => {
  process.env.TZ = 'Asia/Shanghai';
  const cases = [
    ['2026-12-15T08:29:21.75511707Z', '2026-12-15 16:29:21'],
    ['2026-12-31T23:59:59+08:00', '2026-12-31 23:59:59'],
    ['0001-01-01T00:00:00Z', ''],
    ['', ''],
    ['not a time', ''],
  ];
  for (const [input, want] of cases) assert.equal(f.datetime(input), want, input);
});

test('texts', () => {
  const cases = [
    [f.basename, '/home/user/Photos', 'Photos'],
    [f.basename, '/home/user/Photos/', 'Photos'],
    [f.basename, 'C:\\Users\\me\\Docs', 'Docs'],
    [f.basename, 'plain', 'plain'],
    [f.basename, undefined, ''],
    [f.lastErrorComponent, 'pull: open a/b: permission denied', 'permission denied'],
    [f.lastErrorComponent, 'no colon here', 'no colon here'],
    [f.alwaysNumber, '12', 12],
    [f.alwaysNumber, 'x', 0],
    [f.alwaysNumber, Infinity, 0],
    [f.alwaysNumber, null, 0],
    [f.unCamelCase, 'folderPath', 'Folder Path'],
    [f.unCamelCase, 'deviceID', 'Device ID'],
    [f.unCamelCase, 'maxSendKbps', 'Max Send Kbps'],
    [f.unCamelCase, 'URLPath', 'URL Path'],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, fn.name + ' ' + input);
});
