const test = require('node:test');
const assert = require('node:assert/strict');
const {folderState, pageIcon} = require('../../default/tarnwick/core/state.js');

const shared = {devices: [{deviceID: 'ME'}, {deviceID: 'PEER'}]};
const alone = {devices: [{deviceID: 'ME'}]};

test('folder state, first rule that applies', () => {
  const cases = [
    ['paused beats all', {paused: true, ...shared}, {state: 'error'}, 'paused'],
    ['no summary', shared, undefined, 'unknown'],
    ['empty state', shared, {state: ''}, 'unknown'],
    ['error', shared, {state: 'error', needFiles: 3}, 'stopped'],
    ['scanning as sent', alone, {state: 'scanning'}, 'scanning'],
    ['syncing as sent, needing items', shared, {state: 'syncing', needFiles: 2}, 'syncing'],
    ['idle, needing files', alone, {state: 'idle', needFiles: 1}, 'outofsync'],
    ['idle, needing only deletes', shared, {state: 'idle', needDeletes: 1}, 'outofsync'],
    ['idle, one device', alone, {state: 'idle'}, 'unshared'],
    ['idle, no device list', {}, {state: 'idle'}, 'unshared'],
    ['idle and shared', shared, {state: 'idle', needFiles: 0}, 'idle'],
  ];
  for (const [name, folder, summary, want] of cases) {
    assert.equal(folderState(folder, summary), want, name);
  }
});

test('page icon', () => {
  const local = {address: '127.0.0.1:8886'};
  const calm = {folderStates: ['idle'], devices: [{paused: false, known: true}],
    configInSync: true, warnings: 0, rejections: 0, offline: false, gui: local};
  const cases = [
    ['all well', {}, 'default'],
    ['syncing beats notify', {folderStates: ['syncing', 'stopped'], offline: true}, 'sync'],
    ['preparing to sync', {folderStates: ['sync-preparing']}, 'sync'],
    ['stopped folder', {folderStates: ['idle', 'stopped']}, 'notify'],
    ['unknown folder', {folderStates: ['unknown']}, 'notify'],
    ['out of sync', {folderStates: ['outofsync']}, 'notify'],
    ['unknown device', {devices: [{paused: false, known: false}]}, 'notify'],
    ['configuration not in sync', {configInSync: false}, 'notify'],
    ['a warning', {warnings: 1}, 'notify'],
    ['a rejection', {rejections: 1}, 'notify'],
    ['offline', {offline: true}, 'notify'],
    ['GUI on :8886 without password', {gui: {address: ':8886', user: 'u', password: ''}}, 'notify'],
    ['GUI on 0.0.0.0 without user', {gui: {address: '0.0.0.0:8886', password: 'p'}}, 'notify'],
    ['GUI on :8886 with user and password', {gui: {address: ':8886', user: 'u', password: 'p'}},
      'default'],
    ['GUI on [::1]', {gui: {address: '[::1]:8886'}}, 'default'],
    ['every device paused', {devices: [{paused: true, known: true}, {paused: true, known: true}]},
      'pause'],
    ['one of two paused', {devices: [{paused: true, known: true}, {paused: false, known: true}]},
      'default'],
    ['no other device', {devices: []}, 'default'],
  ];
  for (const [name, change, want] of cases) {
    assert.equal(pageIcon({...calm, ...change}), want, name);
  }
});
