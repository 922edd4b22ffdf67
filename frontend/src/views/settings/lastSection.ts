// The section shown last, kept for the life of the page.
import { ref } from 'vue'

export const lastSection = ref('general')
