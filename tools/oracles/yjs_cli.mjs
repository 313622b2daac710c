// Runs the quorel-ydoc tool on updates written by npm yjs and compares its
// answers with what yjs computes. Usage: node yjs_cli.mjs PATH/TO/quorel-ydoc
import * as Y from 'yjs'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const tool = process.argv[2]
if (!tool) {
  console.error('usage: node yjs_cli.mjs PATH/TO/quorel-ydoc')
  process.exit(2)
}
const dir = mkdtempSync(join(tmpdir(), 'quorel-ydoc-'))
let passed = 0
let failed = 0
const check = (ok, what, detail = '') => {
  if (ok) passed++
  else {
    failed++
    console.error(`FAIL ${what} ${detail}`)
  }
}
const run = (...args) => spawnSync(tool, args, { encoding: 'buffer' })
const file = (name, bytes) => {
  const p = join(dir, name)
  writeFileSync(p, bytes)
  return p
}
const same = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0

try {
  // Two editors working on one ".ydoc" merge state, seen through their update events.
  const a = new Y.Doc(); a.clientID = 11
  const b = new Y.Doc(); b.clientID = 2 ** 35 + 7
  const ups = []
  a.on('update', u => ups.push(u))
  a.getText('content').insert(0, 'Grüße, 世界 😀\nline two')
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a))
  b.getText('content').insert(6, ' schöne')
  b.getText('content').delete(0, 1)
  a.getText('content').insert(a.getText('content').length, '\nthird 👍🏽')
  const bUpdate = Y.encodeStateAsUpdate(b, Y.encodeStateVector(a))
  Y.applyUpdate(a, bUpdate)
  b.getMap('meta').set('title', 'Grüße')
  const files = ups.map((u, i) => file(`a${i}.bin`, u)).concat([file('b.bin', bUpdate), file('b2.bin', Y.encodeStateAsUpdate(b))])
  const inputs = ups.concat([bUpdate, Y.encodeStateAsUpdate(b)])

  const merged = Y.mergeUpdates(inputs)
  let r = run('merge', ...files)
  check(r.status === 0 && same(r.stdout, merged), 'merge', r.stderr.toString())
  const mergedFile = file('merged.bin', merged)

  const svA = Y.encodeStateVector(new Y.Doc())
  const svFile = file('sv.bin', Y.encodeStateVectorFromUpdate(ups[0]))
  r = run('diff', mergedFile, svFile)
  check(r.status === 0 && same(r.stdout, Y.diffUpdate(merged, Y.encodeStateVectorFromUpdate(ups[0]))), 'diff', r.stderr.toString())
  r = run('diff', mergedFile, file('sv0.bin', svA))
  check(r.status === 0 && same(r.stdout, Y.diffUpdate(merged, svA)), 'diff against an empty state vector')

  r = run('state-vector', mergedFile)
  check(r.status === 0 && same(r.stdout, Y.encodeStateVectorFromUpdate(merged)), 'state-vector')

  const full = new Y.Doc()
  Y.applyUpdate(full, merged)
  r = run('text', mergedFile, 'content')
  check(r.status === 0 && r.stdout.toString('utf8') === full.getText('content').toString(), 'text', JSON.stringify(r.stdout.toString('utf8')))
  r = run('text', mergedFile, 'absent')
  check(r.status === 0 && r.stdout.length === 0, 'text of a missing root is empty')

  r = run('dump', mergedFile)
  const dump = r.stdout.toString('utf8')
  check(r.status === 0 && dump.includes('client 11:') && dump.includes('世界 😀\\nline two"') && dump.includes('delete set:'), 'dump', dump.slice(0, 300))

  // Input errors: message on stderr, status 2, nothing on stdout.
  const truncated = file('truncated.bin', merged.slice(0, merged.length - 3))
  for (const [what, args] of [
    ['merge of a truncated file', ['merge', files[0], truncated]],
    ['merge of a missing file', ['merge', files[0], join(dir, 'nope.bin')]],
    ['diff with a truncated state vector', ['diff', mergedFile, file('badsv.bin', Buffer.from([3, 1]))]],
    ['diff with an empty state vector file', ['diff', mergedFile, file('emptysv.bin', Buffer.alloc(0))]],
    ['state-vector of a truncated file', ['state-vector', truncated]],
    ['text of a truncated file', ['text', truncated, 'content']],
    ['dump of garbage', ['dump', file('garbage.bin', Buffer.from([1, 1, 5, 0, 200, 7]))]],
    ['unknown subcommand', ['frobnicate', mergedFile]],
    ['missing arguments', ['diff', mergedFile]]
  ]) {
    r = run(...args)
    check(r.status === 2 && r.stdout.length === 0 && r.stderr.length > 0, what, `status ${r.status}: ${r.stderr.toString()}`)
  }
  r = run('text', truncated, 'content')
  check(r.stderr.toString().includes('truncated.bin'), 'error names the file', r.stderr.toString())
} finally {
  rmSync(dir, { recursive: true, force: true })
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed === 0 ? 0 : 1)
