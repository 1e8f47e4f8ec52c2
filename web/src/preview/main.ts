import '../shared/base.css';

// The question preview opens from the question editor; until that editor exists it only says so.
const app = document.getElementById('app')!;
app.innerHTML = `
  <main style="max-width: 640px; margin: 40px auto; padding: 0 12px">
    <div class="card">
      <h1>Pratinjau soal</h1>
      <p>Halaman ini menampilkan soal seperti yang dilihat siswa. Buka dari bank soal di panel guru.</p>
    </div>
  </main>`;
