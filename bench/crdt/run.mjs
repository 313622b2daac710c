// Replays real editing traces into the native text type and into npm yjs in the same
// run and prints both side by side: min and median over fresh processes (the first call
// each process makes, "cold") and over the calls after it ("warm"), with yjs's median over
// ours. Any difference in the texts or bytes the two sides reach fails the run (exit 1).
// Usage: node bench/crdt/run.mjs --native PATH/quorel_crdt_bench [--traces DIR]
//          [--runs N] [--warm N] [TRACE...]
// --runs: processes per side and case (5); --warm: calls after the first in each (3).
// Traces default to all four in ../shared/data/editing-traces beside the repository.
const attribution = 'Traces: the public "editing-traces" collection by Joseph Gentle (the automerge-paper trace prepared by Martin Kleppmann), CC BY 4.0.'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { gunzipSync } from 'node:zlib'

const here = dirname(fileURLToPath(import.meta.url))
const Y = await import(pathToFileURL(join(here, '../../tools/oracles/node_modules/yjs/dist/yjs.mjs')).href)
const args = process.argv.slice(2)
let native = null
let tracesDir = resolve(here, '../../../shared/data/editing-traces')
let runs = 5
let warm = 3
const names = []
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--native') native = args[++i]
  else if (args[i] === '--traces') tracesDir = args[++i]
  else if (args[i] === '--runs') runs = Number(args[++i])
  else if (args[i] === '--warm') warm = Number(args[++i])
  else names.push(args[i])
}
if (!native || !(runs >= 1) || !(warm >= 1)) {
  console.error('usage: node run.mjs --native PATH/quorel_crdt_bench [--traces DIR] [--runs N] [--warm N] [TRACE...]')
  process.exit(2)
}
if (names.length === 0) names.push('automerge-paper', 'rustcode', 'seph-blog1', 'sveltecomponent')
const mergeCounts = [500, 1000, 2000, 4000]

const tmp = mkdtempSync(join(tmpdir(), 'quorel-crdt-bench-'))
const failures = []
const check = (ok, what) => { if (!ok) failures.push(what) }

function writeOps (file, txns) {
  const parts = [Buffer.from('QOPS', 'latin1')]
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b) }
  for (const t of txns) {
    u32(t.length)
    for (const [pos, del, ins] of t) {
      u32(pos); u32(del); u32(ins.length)
      parts.push(Buffer.from(ins, 'utf16le'))
    }
  }
  writeFileSync(file, Buffer.concat(parts))
}

function writeUpdates (file, updates) {
  const parts = [Buffer.from('QUPD', 'latin1')]
  for (const u of updates) {
    const n = Buffer.alloc(4)
    n.writeUInt32LE(u.length)
    parts.push(n, Buffer.from(u))
  }
  writeFileSync(file, Buffer.concat(parts))
}

// The update yjs emits for each transaction, as a peer would receive them.
function transactionUpdates (txns, clientID) {
  const doc = new Y.Doc()
  doc.clientID = clientID
  const out = []
  doc.on('update', (u) => out.push(u))
  const t = doc.getText('content')
  for (const txn of txns) {
    doc.transact(() => {
      for (const [pos, del, ins] of txn) {
        if (del) t.delete(pos, del)
        if (ins.length) t.insert(pos, ins)
      }
    })
  }
  return out
}

// Trace positions count code points; the text types count UTF-16 units.
function traceOps (trace) {
  const astral = trace.txns.some(t => t.patches.some(p => /[\u{10000}-\u{10FFFF}]/u.test(p[2])))
  const doc = astral ? Array.from(trace.startContent ?? '') : null // code points, only needed to convert positions
  const toUnits = (cp) => { let u = 0; for (let i = 0; i < cp; i++) u += doc[i].length; return u }
  return trace.txns.map(t => t.patches.map(([pos, del, ins]) => {
    if (!astral) return [pos, del, ins]
    const at = toUnits(pos)
    const delUnits = toUnits(pos + del) - at
    doc.splice(pos, del, ...Array.from(ins))
    return [at, delUnits, ins]
  }))
}

const node = process.execPath
const yjsBench = join(here, 'yjs_bench.mjs')
function run (side, argv) {
  const [cmd, pre] = side === 'native' ? [native, []] : [node, ['--expose-gc', yjsBench]]
  try {
    return JSON.parse(execFileSync(cmd, [...pre, ...argv], { encoding: 'utf8', maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'pipe'] }).trim().split('\n').pop())
  } catch (e) {
    throw new Error(`${side} ${argv[0]} failed: ${(e.stderr || e.message).toString().trim()}`)
  }
}
// Both sides in alternation, so that a busy machine slows them alike.
function runBoth (argv) {
  const out = { native: [], yjs: [] }
  for (let i = 0; i < runs; i++) {
    for (const side of i % 2 ? ['yjs', 'native'] : ['native', 'yjs']) out[side].push(run(side, argv(side, i)))
  }
  return out
}

const median = (v) => { const s = [...v].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2 }
const cold = (samples) => samples.map(s => s[0])
const warmOf = (samples) => samples.flatMap(s => s.slice(1))
const rows = []
const msText = (v) => v < 10 ? v.toFixed(2) : v.toFixed(1)
const mib = (v) => (v / 1048576).toFixed(1) + ' MiB'
// A timed figure: min and median of ours and of yjs, yjs's over ours for both, and the
// target. The target is judged on the minimums: each side's least disturbed run, which a
// busy machine moves far less than the medians (seen swinging 2-20x from run to run).
function timed (label, metric, ours, theirs, target) {
  const [om, od, ym, yd] = [Math.min(...ours), median(ours), Math.min(...theirs), median(theirs)]
  const speed = ym / om
  const verdict = target ? (speed >= target ? `>= ${target}x: met` : `>= ${target}x: NOT MET`) : ''
  rows.push([label, metric + ' (ms)', msText(om), msText(od), msText(ym), msText(yd), speed.toFixed(1) + 'x', (yd / od).toFixed(1) + 'x', verdict])
}
function both (label, metric, n, y, key, target) {
  timed(label, metric + ', cold', cold(n.map(r => r[key])), cold(y.map(r => r[key])), target)
  timed(label, metric + ', warm', warmOf(n.map(r => r[key])), warmOf(y.map(r => r[key])), target)
}
function memory (label, metric, n, y, key) {
  const a = n.map(r => r[key]); const b = y.map(r => r[key])
  rows.push([label, metric, mib(Math.min(...a)), mib(median(a)), mib(Math.min(...b)), mib(median(b)), (Math.min(...b) / Math.min(...a)).toFixed(1) + 'x', (median(b) / median(a)).toFixed(1) + 'x', ''])
}
function info (label, metric, n, y, same) {
  rows.push([label, metric, String(n), '', String(y), '', same ? 'identical' : 'DIFFER', '', ''])
  check(same, `${label}: ${metric} differ (native ${n}, yjs ${y})`)
}

let mergeSource = null
try {
  for (const name of names) {
    const file = join(tracesDir, name + '.json.gz')
    if (!existsSync(file)) throw new Error(`no trace ${file}`)
    const trace = JSON.parse(gunzipSync(readFileSync(file)).toString('utf8'))
    if (trace.startContent) throw new Error(`${name}: traces that start from a text are not supported`)
    const txns = traceOps(trace)
    const ops = join(tmp, name + '.ops')
    const upd = join(tmp, name + '.upd')
    writeOps(ops, txns)
    const updates = transactionUpdates(txns, 1)
    writeUpdates(upd, updates)
    if (!mergeSource) mergeSource = { name, file: upd, count: updates.length }
    const out = (side, i) => join(tmp, `${name}.${side}.${i}.txt`)
    const r = runBoth((side, i) => ['trace', ops, upd, out(side, i), String(warm)])
    const expected = Buffer.from(trace.endContent, 'utf8')
    for (const side of ['native', 'yjs']) {
      for (let i = 0; i < runs; i++) {
        check(readFileSync(out(side, i)).equals(expected), `${name}: ${side} run ${i + 1} did not reach the trace's final text`)
      }
    }
    const n = r.native; const y = r.yjs
    const edits = trace.txns.reduce((s, t) => s + t.patches.length, 0)
    const label = `${name} (${edits} edits, ${updates.length} txns)`
    both(label, 'apply all edits', n, y, 'apply_ms')
    both(label, 'encode', n, y, 'encode_ms')
    both(label, 'load full state', n, y, 'load_ms', 5)
    both(label, 'integrate remote updates', n, y, 'remote_ms', 10)
    info(label, 'update size (B)', n[0].size, y[0].size, n.every(x => x.size === y[0].size))
    info(label, 'update bytes', n[0].digest.slice(0, 8), y[0].digest.slice(0, 8), [...n, ...y].every(x => x.digest === y[0].digest))
    info(label, 'state after remote updates', n[0].remote_digest.slice(0, 8), y[0].remote_digest.slice(0, 8), [...n, ...y].every(x => x.remote_digest === y[0].remote_digest))
    memory(label, 'document memory, edited', n, y, 'mem_edit')
    memory(label, 'document memory, loaded', n, y, 'mem_load')
    memory(label, 'document memory, remote', n, y, 'mem_remote')
  }

  // Merging the updates a peer sends one by one, as the service and sync do.
  const mergeCase = (label, file, available) => {
    const counts = mergeCounts.filter(c => c <= available)
    // The largest count first, so that its first call is the process's first call.
    const order = [...counts].reverse().map(String)
    const r = runBoth(() => ['merge', file, String(warm), ...order])
    for (const c of counts) {
      const n = r.native.map(x => x[c]); const y = r.yjs.map(x => x[c])
      const l = `${label}, ${c}`
      if (c === counts[counts.length - 1]) timed(l, 'merge, cold', cold(n.map(x => x.ms)), cold(y.map(x => x.ms)), 5)
      timed(l, 'merge, warm', warmOf(n.map(x => x.ms)), warmOf(y.map(x => x.ms)), c === 4000 ? 5 : 0)
      info(l, 'merged bytes', n[0].digest.slice(0, 8), y[0].digest.slice(0, 8), [...n, ...y].every(x => x.digest === y[0].digest && x.size === y[0].size))
    }
    const per = (side, c) => median(warmOf(r[side].map(x => x[c].ms))) / c
    const lo = counts[0]; const hi = counts[counts.length - 1]
    rows.push([label, `time per update, ${hi} vs ${lo} updates`, (per('native', hi) / per('native', lo)).toFixed(2) + 'x', '', (per('yjs', hi) / per('yjs', lo)).toFixed(2) + 'x', '', '', '', 'linear: about 1x'])
  }
  if (mergeSource) mergeCase(`merge ${mergeSource.name} txn updates`, mergeSource.file, mergeSource.count)

  // 6,000 single-character inserts at the end, one transaction each.
  const append = []
  for (let i = 0; i < 6000; i++) append.push([[i, 0, String.fromCharCode(97 + i % 26)]])
  writeOps(join(tmp, 'append.ops'), append)
  const appendUpd = transactionUpdates(append, 1)
  writeUpdates(join(tmp, 'append.upd'), appendUpd)
  {
    const r = runBoth((side, i) => ['trace', join(tmp, 'append.ops'), join(tmp, 'append.upd'), join(tmp, `append.${side}.${i}.txt`), String(warm)])
    const label = 'append 6000 chars'
    both(label, 'apply all edits', r.native, r.yjs, 'apply_ms')
    both(label, 'load full state', r.native, r.yjs, 'load_ms')
    both(label, 'integrate remote updates', r.native, r.yjs, 'remote_ms')
    info(label, 'update bytes', r.native[0].digest.slice(0, 8), r.yjs[0].digest.slice(0, 8), [...r.native, ...r.yjs].every(x => x.digest === r.yjs[0].digest))
    const want = Buffer.from(append.map(t => t[0][2]).join(''))
    for (let i = 0; i < runs; i++) for (const side of ['native', 'yjs']) check(readFileSync(join(tmp, `append.${side}.${i}.txt`)).equals(want), `append: ${side} run ${i + 1} text differs`)
  }

  // Two clients make 6,000 random edits each apart, then exchange their states;
  // their per-transaction updates, interleaved, are a second merge input.
  const rnd = mulberry32(6000)
  const edits = () => {
    let len = 0
    const out = []
    for (let i = 0; i < 6000; i++) {
      if (len > 0 && rnd() < 0.3) {
        out.push([[Math.floor(rnd() * len), 1, '']])
        len--
      } else {
        out.push([[Math.floor(rnd() * (len + 1)), 0, String.fromCharCode(97 + Math.floor(rnd() * 26))]])
        len++
      }
    }
    return out
  }
  const ea = edits(); const eb = edits()
  writeOps(join(tmp, 'a.ops'), ea)
  writeOps(join(tmp, 'b.ops'), eb)
  {
    const r = runBoth(() => ['concurrent', join(tmp, 'a.ops'), join(tmp, 'b.ops'), String(warm)])
    const label = 'concurrent 2x6000'
    both(label, 'edits apart', r.native, r.yjs, 'apply_ms')
    both(label, 'exchange states', r.native, r.yjs, 'merge_ms')
    info(label, 'merged bytes', r.native[0].digest.slice(0, 8), r.yjs[0].digest.slice(0, 8), [...r.native, ...r.yjs].every(x => x.digest === r.yjs[0].digest))
  }
  const ua = transactionUpdates(ea, 1); const ub = transactionUpdates(eb, 2)
  const mixed = []
  for (let i = 0; i < ua.length; i++) mixed.push(ua[i], ub[i])
  writeUpdates(join(tmp, 'mixed.upd'), mixed)
  mergeCase('merge 2 clients\' txn updates, interleaved', join(tmp, 'mixed.upd'), mixed.length)
} catch (e) {
  failures.push(e.message)
} finally {
  rmSync(tmp, { recursive: true, force: true })
}

function mulberry32 (a) {
  return () => {
    a |= 0; a = a + 0x6D2B79F5 | 0
    let t = Math.imul(a ^ a >>> 15, 1 | a)
    t = t + Math.imul(t ^ t >>> 7, 61 | t) ^ t
    return ((t ^ t >>> 14) >>> 0) / 4294967296
  }
}

const head = ['case', 'metric', 'ours min', 'ours med', 'yjs min', 'yjs med', 'yjs/ours min', 'med', 'target (on min)']
const widths = head.map((h, i) => Math.max(h.length, ...rows.map(r => r[i].length)))
const line = (r) => r.map((c, i) => i >= 2 && i < 8 ? c.padStart(widths[i]) : c.padEnd(widths[i])).join('  ').trimEnd()
console.log(`${runs} fresh processes per side and case; cold: each one's first call, warm: the ${warm} call(s) after it in each.`)
console.log('Memory: heap a document holds above its runtime\'s baseline (native: allocator in use; yjs: V8 heap and external after gc).\n')
console.log(line(head))
console.log(widths.map(w => '-'.repeat(w)).join('  '))
for (const r of rows) console.log(line(r))
console.log('\n' + attribution)
const missed = rows.filter(r => r[8].endsWith('NOT MET')).length
if (missed) console.log(`${missed} figure(s) below target`)
if (failures.length) {
  console.error('\nFAILED:\n  ' + failures.join('\n  '))
  process.exit(1)
}
