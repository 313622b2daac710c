// Local editing must write the same bytes as yjs: replays real editing traces
// (positions, deletes, inserts; one transaction per trace transaction) into
// yjs and into the native text type, and compares the encoded documents.
// Usage: node yjs_trace_check.mjs PATH/quorel_crdt_bench TRACES_DIR TRACE...
// Traces: the public "editing-traces" collection by Joseph Gentle (the
// automerge-paper trace prepared by Martin Kleppmann), CC BY 4.0.
import * as Y from 'yjs'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { gunzipSync } from 'node:zlib'

const [bench, dir, ...names] = process.argv.slice(2)
if (!bench || !dir || names.length === 0) {
  console.error('usage: node yjs_trace_check.mjs PATH/quorel_crdt_bench TRACES_DIR TRACE...')
  process.exit(2)
}
const digest = (b) => {
  let h = 0xcbf29ce484222325n
  for (const c of b) h = ((h ^ BigInt(c)) * 0x100000001b3n) & 0xffffffffffffffffn
  return h.toString(16).padStart(16, '0')
}
const tmp = mkdtempSync(join(tmpdir(), 'quorel-trace-'))
let passed = 0
let failed = 0
try {
  for (const name of names) {
    const file = join(dir, name + '.json.gz')
    if (!existsSync(file)) {
      failed++
      console.error(`FAIL ${name}: no trace at ${file}`)
      continue
    }
    const trace = JSON.parse(gunzipSync(readFileSync(file)).toString('utf8'))
    if (trace.txns.some(t => t.patches.some(p => /[\u{10000}-\u{10FFFF}]/u.test(p[2])))) {
      failed++
      console.error(`FAIL ${name}: positions would need code point conversion`)
      continue
    }
    const parts = [Buffer.from('QOPS', 'latin1')]
    const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); parts.push(b) }
    const doc = new Y.Doc()
    doc.clientID = 1
    const t = doc.getText('content')
    for (const txn of trace.txns) {
      u32(txn.patches.length)
      for (const [pos, del, ins] of txn.patches) {
        u32(pos); u32(del); u32(ins.length)
        parts.push(Buffer.from(ins, 'utf16le'))
      }
      const apply = () => {
        for (const [pos, del, ins] of txn.patches) {
          if (del) t.delete(pos, del)
          if (ins.length) t.insert(pos, ins)
        }
      }
      if (txn.patches.length === 1) apply()
      else doc.transact(apply)
    }
    const ops = join(tmp, name + '.ops')
    writeFileSync(ops, Buffer.concat(parts))
    const native = JSON.parse(execFileSync(bench, ['trace', ops], { encoding: 'utf8' }).trim())
    const update = Y.encodeStateAsUpdate(doc)
    if (t.toString() !== trace.endContent) {
      failed++
      console.error(`FAIL ${name}: yjs did not reach the final text`)
    } else if (native.digest !== digest(update) || native.size !== update.length) {
      failed++
      console.error(`FAIL ${name}: native wrote ${native.size} bytes (${native.digest}), yjs ${update.length} (${digest(update)})`)
    } else {
      passed++
      console.log(`${name}: ${update.length} bytes, identical`)
    }
  }
} finally {
  rmSync(tmp, { recursive: true, force: true })
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed === 0 ? 0 : 1)
